// What only the Win32 backend has: sharing modes, wide names, mapping windows, Winsock waits.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "download/download.h"
#include "download/test_seam.h"
#include "platform/mapped_file.h"
#include "platform/socket.h"
#include "recorder.h"
#include "script_server.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace zr::download {
namespace {

namespace fs = std::filesystem;
using test::Recorder;
using test::ScriptServer;
using test::Step;
using V = std::vector<std::int32_t>;
using Clock = std::chrono::steady_clock;

std::string utf8(const fs::path& p) {
    const std::u8string s = p.u8string();
    return std::string(s.begin(), s.end());
}

std::string read_all(const fs::path& p) {
    HANDLE h = ::CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return "<cannot open>";
    }
    std::string out;
    char buf[65536];
    DWORD n = 0;
    while (::ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) {
        out.append(buf, n);
    }
    ::CloseHandle(h);
    return out;
}

std::string random_bytes(std::size_t n) {
    return test::random_bytes(n, 11);
}

class WinDownloadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               (std::string("zr-win-") + std::to_string(Clock::now().time_since_epoch().count()) +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        Recorder::get().reset();
        testing::set_retry_wait_ms(20);
    }
    void TearDown() override {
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
    HANDLE held = ::CreateFileW(target.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(platform::readable_file_size(utf8(target)));
    ScriptServer server;
    server.add(Step{.head = ScriptServer::ok_head(3), .body = "new"});
    Download d;
    run(d, param(server.base() + "/a.zip", target));
    EXPECT_EQ(Recorder::get().codes(), (V{5, 9, 4}));
    ::CloseHandle(held);
    EXPECT_EQ(fs::file_size(target), 0u);
}

TEST_F(WinDownloadTest, WideNamesAndWindowsAcrossAFileOfSeveralViews) {
    const fs::path target = dir_ / u8"更新包 视频.zip";
    const std::string body = random_bytes(3 * platform::MappedFile::kWindow + 12345);
    ScriptServer server;
    server.add(Step{
        .head = ScriptServer::ok_head(body.size()), .body = body, .close_after = body.size() / 2});
    server.serve_file(body);
    Download d;
    run(d, param(server.base() + "/soft/zrvideo.zip", target));
    EXPECT_EQ(Recorder::get().codes(), (V{5, 6, 3, 16, 8, 4}));
    EXPECT_EQ(Recorder::get().bytes_at_end(), static_cast<std::int32_t>(body.size()));
    EXPECT_TRUE(read_all(target) == body);
}

TEST(WinMappedFile, CreatesNewAtFullSizeSharedForReadAndWrite) {
    const fs::path dir = fs::temp_directory_path() / "zr-win-mapped";
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string path = utf8(dir / u8"包.bin");
    const std::int64_t size = 2 * platform::MappedFile::kWindow + 777;
    {
        platform::MappedFile file;
        ASSERT_TRUE(file.create(path, size));
        EXPECT_EQ(fs::file_size(dir / u8"包.bin"), static_cast<std::uintmax_t>(size));
        // Others may read and write while we write; nobody may delete it from under us.
        HANDLE other =
            ::CreateFileW((dir / u8"包.bin").c_str(), GENERIC_READ | GENERIC_WRITE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        EXPECT_NE(other, INVALID_HANDLE_VALUE);
        ::CloseHandle(other);
        EXPECT_FALSE(::DeleteFileW((dir / u8"包.bin").c_str()));
        // Writes at both ends of every window and across window edges.
        std::vector<std::int64_t> at;
        for (std::int64_t w = 0; w <= size; w += platform::MappedFile::kWindow) {
            for (std::int64_t d : {-70000, -3, 0, 5}) {
                if (w + d >= 0 && w + d + 100000 <= size) {
                    at.push_back(w + d);
                }
            }
        }
        at.push_back(size - 1);
        for (std::int64_t pos : at) {
            const std::size_t n = std::min<std::int64_t>(100000, size - pos);
            char* view = nullptr;
            ASSERT_TRUE(file.view(pos, n, view)) << pos;
            for (std::size_t i = 0; i < n; ++i) {
                view[i] = static_cast<char>((pos + static_cast<std::int64_t>(i)) % 251 + 1);
            }
        }
        char* view = nullptr;
        EXPECT_FALSE(file.view(size - 10, 11, view));
        EXPECT_FALSE(file.view(0, platform::MappedFile::kMaxSpan + 1, view));
        platform::MappedFile again;
        const Status exists = again.create(path, 10);
        EXPECT_FALSE(exists);
        EXPECT_EQ(exists.error().os_code, static_cast<std::uint32_t>(ERROR_FILE_EXISTS));
        EXPECT_FALSE(again.create(utf8(dir / "zero.bin"), 0));
    }
    const std::string got = read_all(dir / u8"包.bin");
    ASSERT_EQ(got.size(), static_cast<std::size_t>(size));
    EXPECT_EQ(got[0], 1);
    EXPECT_EQ(static_cast<unsigned char>(got[size - 1]), (size - 1) % 251 + 1);
    EXPECT_EQ(platform::readable_file_size(utf8(dir / u8"包.bin")), size);
    EXPECT_FALSE(platform::readable_file_size(utf8(dir / "none.bin")));
    fs::remove_all(dir);
}

TEST(WinSocket, WaitsEndOnTimeoutAndOnStop) {
    ScriptServer server;
    server.add(Step{.silent = true});
    server.add(Step{.silent = true});
    platform::Address address;
    ASSERT_TRUE(platform::resolve("127.0.0.1", server.port(), address));
    std::atomic<bool> stop{false};
    char buf[100];
    std::size_t got = 0;
    {
        platform::Socket s;
        ASSERT_TRUE(s.connect(address, 2000, stop));
        ASSERT_TRUE(s.send_all(std::string_view("GET / HTTP/1.1\r\n\r\n"), 2000, stop));
        const auto started = Clock::now();
        const Status r = s.receive(buf, got, 300, stop);
        const auto took = Clock::now() - started;
        EXPECT_EQ(r.kind(), ErrorKind::kNetwork);
        EXPECT_GE(took, std::chrono::milliseconds(290));
        EXPECT_LT(took, std::chrono::milliseconds(1500));
    }
    {
        platform::Socket s;
        ASSERT_TRUE(s.connect(address, 2000, stop));
        ASSERT_TRUE(s.send_all(std::string_view("GET / HTTP/1.1\r\n\r\n"), 2000, stop));
        std::thread stopper([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            stop = true;
        });
        const auto started = Clock::now();
        const Status r = s.receive(buf, got, 60000, stop);
        EXPECT_EQ(r.kind(), ErrorKind::kCancelled);
        EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(1000));
        stopper.join();
    }
    std::uint16_t closed_port = 0;
    {
        ScriptServer gone;
        closed_port = gone.port();
    }
    ASSERT_TRUE(platform::resolve("127.0.0.1", closed_port, address));
    platform::Socket refused;
    std::atomic<bool> go{false};
    EXPECT_FALSE(refused.connect(address, 2000, go));
    EXPECT_FALSE(platform::resolve("no-such-host.invalid", 80, address));
}

}  // namespace
}  // namespace zr::download
