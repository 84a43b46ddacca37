// What only the Win32 backend has: sharing modes, wide names, the presized file, Winsock waits.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "../../status_assert.h"
#include "download/download.h"
#include "download/naming.h"
#include "download/test_seam.h"
#include "platform/file_names.h"
#include "platform/presized_file.h"
#include "platform/random.h"
#include "platform/socket.h"
#include "platform/win32/wide.h"
#include "recorder.h"
#include "script_server.h"
#include "win_read.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace zr::download {
namespace {

namespace fs = std::filesystem;
using test::Recorder;
using test::ScriptServer;
using test::Step;
using V = std::vector<std::int32_t>;
using Clock = std::chrono::steady_clock;
using test::utf8;

// Checks the Windows side of the downloader at two levels. Tests on the fixture run a whole task
// against a scripted local server, then compare the recorded event codes and the file left on
// disk; the plain tests drive the mapped file, the path measure and the socket directly. The
// recorder is one shared object, so it is reset before each fixture test, and the workers must
// have ended before the scratch directory goes.
std::string random_bytes(std::size_t n) {
    return test::random_bytes(n, 11);
}

class WinDownloadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = test::scratch_dir("zr-win-");
        Recorder::get().reset();
        testing::set_retry_wait_ms(20);
    }
    void TearDown() override {
        // Must come before remove_all: a file that a worker still holds open can keep Windows from
        // deleting it, and this overload of remove_all throws on failure.
        EXPECT_TRUE(test::wait_workers());
        fs::remove_all(dir_);
    }
    TaskParam param(const std::string& url, const fs::path& file) {
        return test::task_param(url, utf8(file), 5000, 5000);
    }
    void run(Download& d, const TaskParam& p) { test::run_task(d, p, std::chrono::seconds(120)); }
    fs::path dir_;
};

TEST_F(WinDownloadTest, TargetHeldWithoutSharingFailsTheCreation) {
    const fs::path target = dir_ / "a.zip";
    // Share mode 0 refuses every other open for reading, writing or deleting while this handle
    // lives. CREATE_NEW also leaves an empty file behind, so the target exists and is locked.
    HANDLE held = ::CreateFileW(target.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(platform::readable_file_size(utf8(target)));
    ScriptServer server;
    server.add(Step{.head = ScriptServer::ok_head(3), .body = "new"});
    Download d;
    run(d, param(server.base() + "/a.zip", target));
    // The whole list is compared in order, so an extra, missing or swapped event fails the test as
    // well.
    EXPECT_EQ(Recorder::get().codes(), (V{5, 9, 4}));
    ::CloseHandle(held);
    // Still empty after the task: the three bytes of the body neither reached the held file nor
    // replaced it.
    EXPECT_EQ(fs::file_size(target), 0u);
}

TEST_F(WinDownloadTest, WideNamesAndAFileOfSeveralMegabytes) {
    const fs::path target = dir_ / u8"更新包 视频.zip";
    // 25178169 bytes: three full 8 MiB stretches and a tail of 12345, so the length is no multiple
    // of the stretch.
    const std::string body = random_bytes(3 * (8u << 20) + 12345);
    ScriptServer server;
    // The head promises the full length but the connection closes after 12589084 bytes, inside the
    // second stretch, so the task has to fetch the remainder with a further request.
    server.add(Step{
        .head = ScriptServer::ok_head(body.size()), .body = body, .close_after = body.size() / 2});
    server.serve_file(body);
    Download d;
    run(d, param(server.base() + "/soft/zrvideo.zip", target));
    EXPECT_EQ(Recorder::get().codes(), (V{5, 6, 3, 16, 8, 4}));
    EXPECT_EQ(Recorder::get().bytes_at_end(), static_cast<std::int32_t>(body.size()));
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 25 MB strings on a mismatch.
    EXPECT_TRUE(read_all(target) == body);
}

TEST(WinPresizedFile, CreatesNewAtFullSizeSharedForReadAndWrite) {
    const fs::path dir = fs::temp_directory_path() / "zr-win-presized";
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string path = utf8(dir / u8"包.bin");
    constexpr std::int64_t kMiB8 = 8 << 20;
    const std::int64_t size = 2 * kMiB8 + 777;
    {
        platform::PresizedFile file;
        ASSERT_TRUE(is_ok(file.create(path, size)));
        EXPECT_EQ(fs::file_size(dir / u8"包.bin"), static_cast<std::uintmax_t>(size));
        // Others may read and write while we write; nobody may delete it from under us.
        HANDLE other =
            ::CreateFileW((dir / u8"包.bin").c_str(), GENERIC_READ | GENERIC_WRITE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        EXPECT_NE(other, INVALID_HANDLE_VALUE);
        ::CloseHandle(other);
        EXPECT_FALSE(::DeleteFileW((dir / u8"包.bin").c_str()));
        // Writes at both ends of every 8 MiB stretch and across their edges.
        std::vector<std::int64_t> at;
        for (std::int64_t w = 0; w <= size; w += kMiB8) {
            for (std::int64_t d : {-70000, -3, 0, 5}) {
                if (w + d >= 0 && w + d + 100000 <= size) {
                    at.push_back(w + d);
                }
            }
        }
        at.push_back(size - 1);
        for (std::int64_t pos : at) {
            const std::size_t n = std::min<std::int64_t>(100000, size - pos);
            std::string bytes(n, '\0');
            for (std::size_t i = 0; i < n; ++i) {
                bytes[i] = static_cast<char>((pos + static_cast<std::int64_t>(i)) % 251 + 1);
            }
            ASSERT_TRUE(is_ok(file.write(pos, bytes))) << pos;
        }
        const std::string eleven(11, 'x');
        EXPECT_FALSE(file.write(size - 10, eleven).ok());
        EXPECT_FALSE(file.write(-1, eleven).ok());
        // The section holds the file at its length: it can't be cut short meanwhile.
        other =
            ::CreateFileW((dir / u8"包.bin").c_str(), GENERIC_WRITE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(other, INVALID_HANDLE_VALUE);
        LARGE_INTEGER half;
        half.QuadPart = size / 2;
        ::SetFilePointerEx(other, half, nullptr, FILE_BEGIN);
        EXPECT_FALSE(::SetEndOfFile(other));
        ::CloseHandle(other);
        platform::PresizedFile again;
        const Status exists = again.create(path, 10);
        EXPECT_FALSE(exists.ok());
        EXPECT_EQ(exists.error().os_code, static_cast<std::uint32_t>(ERROR_FILE_EXISTS));
        EXPECT_FALSE(again.create(utf8(dir / "zero.bin"), 0).ok());
        EXPECT_FALSE(again.write(0, eleven).ok());  // nothing open
    }
    const std::string got = read_all(dir / u8"包.bin");
    ASSERT_EQ(got.size(), static_cast<std::size_t>(size));
    EXPECT_EQ(got[0], 1);
    EXPECT_EQ(static_cast<unsigned char>(got[size - 1]), (size - 1) % 251 + 1);
    for (std::int64_t pos : {kMiB8 - 70000, kMiB8 - 3, kMiB8 + 99999}) {
        EXPECT_EQ(static_cast<unsigned char>(got[pos]), pos % 251 + 1) << pos;
    }
    EXPECT_EQ(got[150000], '\0');  // never written: zero
    EXPECT_EQ(platform::readable_file_size(utf8(dir / u8"包.bin")), size);
    EXPECT_FALSE(platform::readable_file_size(utf8(dir / "none.bin")));
    fs::remove_all(dir);
}

// A package replaced on the server by one of another length: the open file takes the new
// length, held by a section of that size as at its creation, and keeps what it held below both.
TEST(WinPresizedFile, ResizesToANewLengthHeldAsAtItsCreation) {
    const fs::path dir = fs::temp_directory_path() / "zr-win-resize";
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path at = dir / u8"包.bin";
    platform::PresizedFile file;
    ASSERT_TRUE(is_ok(file.create(utf8(at), 100000)));
    ASSERT_TRUE(is_ok(file.write(0, std::string(1000, 'a'))));
    for (const std::int64_t size :
         {std::int64_t{3} << 20, std::int64_t{500}, std::int64_t{70000}}) {
        SCOPED_TRACE(size);
        ASSERT_TRUE(is_ok(file.resize(size)));
        EXPECT_EQ(fs::file_size(at), static_cast<std::uintmax_t>(size));
        EXPECT_TRUE(is_ok(file.write(size - 10, std::string(10, 'z'))));
        EXPECT_FALSE(file.write(size - 9, std::string(10, 'z')).ok());
        HANDLE other = ::CreateFileW(at.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(other, INVALID_HANDLE_VALUE);
        LARGE_INTEGER half;
        half.QuadPart = size / 2;
        ::SetFilePointerEx(other, half, nullptr, FILE_BEGIN);
        EXPECT_FALSE(::SetEndOfFile(other));  // the new section holds it
        ::CloseHandle(other);
    }
    EXPECT_FALSE(file.resize(0).ok());
    file.close();
    const std::string got = read_all(at);
    ASSERT_EQ(got.size(), 70000u);
    EXPECT_EQ(got.substr(0, 500), std::string(490, 'a') + std::string(10, 'z'));
    EXPECT_EQ(got.substr(69990), std::string(10, 'z'));
    fs::remove_all(dir);
}

// The spread of retries comes from the system's generator, loaded from System32 (never by a name
// that the loader would look for beside the exe first).
TEST(WinRandom, ComesFromSystem32sGenerator) {
    std::set<std::uint64_t> seen;
    for (int i = 0; i < 100; ++i) {
        seen.insert(platform::system_random());
    }
    EXPECT_EQ(seen.size(), 100u);
    const HMODULE bcrypt = ::GetModuleHandleW(L"bcrypt.dll");
    ASSERT_NE(bcrypt, nullptr);
    wchar_t path[MAX_PATH];
    ASSERT_GT(::GetModuleFileNameW(bcrypt, path, MAX_PATH), 0u);
    wchar_t system[MAX_PATH];
    ASSERT_GT(::GetSystemDirectoryW(system, MAX_PATH), 0u);
    EXPECT_EQ(_wcsicmp(fs::path(path).parent_path().c_str(), system), 0)
        << utf8(fs::path(path)) << " not in " << utf8(fs::path(system));
}

// A Chinese run directory that Windows takes: 90 characters are 270 bytes of UTF-8 but 90
// units of UTF-16, and the package path fits.
TEST_F(WinDownloadTest, ChineseRunDirectoryOfNinetyCharacters) {
    std::u8string name;
    for (int i = 0; i < 90; ++i) {
        name += u8"视";
    }
    const fs::path folder = dir_ / name;
    fs::create_directories(folder);
    // Built only to measure the local path; the task that runs gets its own parameters once the
    // server's address is known.
    const TaskParam p = param("http://127.0.0.1/soft/zrvideo.zip", folder / "zrvideo.zip");
    // The folder name alone takes 270 bytes, so a 259 limit counted in bytes instead of UTF-16
    // units would turn this path away.
    ASSERT_GT(p.localPath.size(), 259u);
    ScriptServer server;
    server.add(Step{.head = ScriptServer::ok_head(6), .body = "video!"});
    Download d;
    run(d, param(server.base() + "/soft/zrvideo.zip", folder / "zrvideo.zip"));
    EXPECT_EQ(Recorder::get().codes(), (V{5, 6, 3, 16, 8, 4}));
    EXPECT_EQ(read_all(folder / "zrvideo.zip"), "video!");
}

// The measure that every path limit uses never counts a path shorter than the conversion that
// hands it to Windows makes it, and counts a well-formed one exactly.
TEST(WinPathUnits, AgreeWithTheWideConversion) {
    const std::string texts[] = {
        "C:\\a\\zrvideo.zip",
        "视频助手",
        "\xf0\x9f\x98\x80",
        "\xc3\xa9",
        "\x80",
        "a\xe8\xa7",
        "\xc0\xaf",
        "\xe0\x80\xaf",
        "\xed\xa0\x80",
        "\xf4\x90\x80\x80",
        "\xf5\xff",
        "\xb8\xfc\xd0\xc2.zip",
        "\xe8\xa7\xe8\xa7\x86",
    };
    for (const std::string& t : texts) {
        SCOPED_TRACE(t);
        const std::size_t wide = win32::widen(t).size();
        EXPECT_GE(path_units(t), wide);
        if (platform::valid_utf8(t)) {
            EXPECT_EQ(path_units(t), wide);
        }
    }
}

TEST(WinSocket, WaitsEndOnTimeoutAndOnStop) {
    ScriptServer server;
    server.add(Step{.silent = true});
    server.add(Step{.silent = true});
    platform::Address address;
    ASSERT_TRUE(is_ok(platform::resolve("127.0.0.1", server.port(), address)));
    std::atomic<bool> stop{false};
    char buf[100];
    std::size_t got = 0;
    {
        platform::Socket s;
        ASSERT_TRUE(is_ok(s.connect(address, 2000, stop)));
        ASSERT_TRUE(is_ok(s.send_all(std::string_view("GET / HTTP/1.1\r\n\r\n"), 2000, stop)));
        const auto started = Clock::now();
        const Status received = s.receive(buf, got, 300, stop);
        const auto took = Clock::now() - started;
        EXPECT_EQ(received.kind(), ErrorKind::kNetwork);
        EXPECT_GE(took, std::chrono::milliseconds(290));
        EXPECT_LT(took, std::chrono::milliseconds(1500));
    }
    {
        platform::Socket s;
        ASSERT_TRUE(is_ok(s.connect(address, 2000, stop)));
        ASSERT_TRUE(is_ok(s.send_all(std::string_view("GET / HTTP/1.1\r\n\r\n"), 2000, stop)));
        std::thread stopper([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            stop = true;
        });
        const auto started = Clock::now();
        const Status received = s.receive(buf, got, 60000, stop);
        EXPECT_EQ(received.kind(), ErrorKind::kCancelled);
        EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(1000));
        stopper.join();
    }
    const std::uint16_t refusing = test::unused_port();
    ASSERT_TRUE(is_ok(platform::resolve("127.0.0.1", refusing, address)));
    platform::Socket refused;
    std::atomic<bool> go{false};
    EXPECT_FALSE(refused.connect(address, 2000, go).ok());
    EXPECT_FALSE(platform::resolve("no-such-host.invalid", 80, address).ok());
}

}  // namespace
}  // namespace zr::download
