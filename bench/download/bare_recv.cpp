// The floor to measure against: one GET, then a bare loop of fixed-size blocking receives
// straight into a mapped file through 8 MiB views: no second copy, no events, no checks.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#ifdef _WIN32
#include <windows.h>
#include <winsock2.h>
using Sock = SOCKET;
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>
using Sock = int;
#endif

namespace {
constexpr long long kWindow = 8ll << 20;
}

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: bare_recv PORT TARGET PATH [chunk]\n");
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const int chunk = argc > 4 ? std::atoi(argv[4]) : 10240;
    // The clock starts before the connection is made and stops after the last view is unmapped, so
    // setup and mapping count towards the rate.
    const auto started = std::chrono::steady_clock::now();
#ifdef _WIN32
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
#endif
    Sock s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<unsigned short>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        return 1;
    }
    const std::string req =
        std::string("GET ") + argv[2] + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    ::send(s, req.data(), static_cast<int>(req.size()), 0);
    static char head[20480];
    int have = 0;
    const char* end = nullptr;
    while (end == nullptr) {
        // One byte stays free for the terminator that strstr needs. The search restarts at the
        // beginning each time, so a blank line split between two receives is still found.
        const int n = static_cast<int>(::recv(s, head + have, sizeof head - 1 - have, 0));
        if (n <= 0) {
            return 1;
        }
        have += n;
        head[have] = 0;
        end = std::strstr(head, "\r\n\r\n");
    }
    const char* cl = std::strstr(head, "Content-Length: ");
    if (cl == nullptr) {
        return 1;
    }
    // The text matched is 16 characters long, so the number starts there; atoll stops at the
    // carriage return.
    const long long size = std::atoll(cl + 16);
    // The receive that ended the header may also hold the body's start: with 1460 bytes read and a
    // 200-byte header including its blank line, 1260 belong to the file.
    const long long with_head = have - (end + 4 - head);
#ifdef _WIN32
    HANDLE f = ::CreateFileW(std::wstring(argv[3], argv[3] + std::strlen(argv[3])).c_str(),
                             GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, CREATE_ALWAYS, 0, nullptr);
    // The mapping's size gives the new, empty file its full length, passed as two halves: 5 GiB
    // goes as high 1, low 1073741824.
    HANDLE m = ::CreateFileMappingW(f, nullptr, PAGE_READWRITE, static_cast<DWORD>(size >> 32),
                                    static_cast<DWORD>(size), nullptr);
    auto map = [&](long long base, long long len) {
        return static_cast<char*>(::MapViewOfFile(m, FILE_MAP_WRITE, static_cast<DWORD>(base >> 32),
                                                  static_cast<DWORD>(base),
                                                  static_cast<SIZE_T>(len)));
    };
    auto unmap = [&](char* p, long long) { ::UnmapViewOfFile(p); };
#else
    const int f = ::open(argv[3], O_RDWR | O_CREAT | O_TRUNC, 0644);
    ::posix_fallocate(f, 0, size);
    auto map = [&](long long base, long long len) {
        return static_cast<char*>(
            ::mmap(nullptr, static_cast<size_t>(len), PROT_READ | PROT_WRITE, MAP_SHARED, f, base));
    };
    auto unmap = [&](char* p, long long len) { ::munmap(p, static_cast<size_t>(len)); };
#endif
    long long base = 0;
    long long len = size < kWindow ? size : kWindow;
    char* view = map(base, len);
    std::memcpy(view, end + 4, static_cast<size_t>(with_head));
    long long pos = with_head;
    while (pos < size) {
        // Moves the view when a full chunk might cross its end, unless it already reaches the
        // file's end. With a chunk of 10240, pos 8380000 would reach 8390240, past 8388608, so
        // base becomes 127 * 65536 = 8323072 and writing goes on 56928 bytes into the new view.
        if (pos + chunk > base + len && base + len < size) {
            unmap(view, len);
            // A view's offset must be a multiple of the allocation granularity on Windows, 64 KiB,
            // and of the page size for mmap, so base is rounded down; pos - base makes up the
            // difference.
            base = pos / 65536 * 65536;
            len = size - base < kWindow ? size - base : kWindow;
            view = map(base, len);
        }
        const long long want = size - pos < chunk ? size - pos : chunk;
        const int n = static_cast<int>(::recv(s, view + (pos - base), static_cast<int>(want), 0));
        // An early end or an error leaves pos short of size, which the exit code reports as 1.
        if (n <= 0) {
            break;
        }
        pos += n;
    }
    unmap(view, len);
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("%.3f s %lld bytes %.0f MB/s\n", secs, pos, pos / secs / 1e6);
    return pos == size ? 0 : 1;
}
