// The package file on a small file system under Wine (small_fs.sh --wine mounts a tmpfs and
// names it in ZR_SMALL_FS). Here the file's length costs no blocks until it is written, so a
// full disk shows in the writes of the download: each one the disk refuses fails the attempt,
// which is retried from what is stored, until there is room again.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "download/download.h"
#include "download/test_seam.h"
#include "recorder.h"
#include "script_server.h"
#include "win_read.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace zr::download {
namespace {

namespace fs = std::filesystem;
using test::Recorder;
using test::ScriptServer;
using V = std::vector<std::int32_t>;
using Clock = std::chrono::steady_clock;
using test::utf8;

std::uint64_t free_bytes(const fs::path& dir, std::uint64_t* total = nullptr) {
    ULARGE_INTEGER avail{}, all{}, free{};
    ::GetDiskFreeSpaceExW(dir.c_str(), &avail, &all, &free);
    if (total != nullptr) {
        *total = all.QuadPart;
    }
    return avail.QuadPart;
}

// Fills the disk but for about `leave` bytes.
void fill(const fs::path& file, std::uint64_t leave) {
    HANDLE h = ::CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    const std::string block(4096, 'f');
    DWORD n = 0;
    while (free_bytes(file.parent_path()) > leave &&
           ::WriteFile(h, block.data(), static_cast<DWORD>(block.size()), &n, nullptr) &&
           n == block.size()) {
    }
    ::CloseHandle(h);
}

TEST(WinSmallFileSystem, WritesTheDiskRefusesAreRetriedFromWhatIsStored) {
    const char* dir_text = std::getenv("ZR_SMALL_FS");
    ASSERT_NE(dir_text, nullptr) << "run through tests/unit/download/small_fs.sh --wine";
    const fs::path dir = fs::path(std::u8string(dir_text, dir_text + std::strlen(dir_text)));
    std::uint64_t total = 0;
    free_bytes(dir, &total);
    ASSERT_GT(total, 0u);
    ASSERT_LE(total, 8u << 20) << "not a small file system";
    Recorder::get().reset();
    testing::set_retry_wait_ms(20);

    const std::string body = test::random_bytes(1u << 20, 5);
    fill(dir / "filler", 256u << 10);
    ASSERT_LT(free_bytes(dir), body.size() / 2);
    ScriptServer server;
    server.serve_file(body);
    Download d;
    Recorder::get().watch(&d);
    TaskParam p = test::task_param(server.base() + "/soft/zrvideo.zip", utf8(dir / "zrvideo.zip"),
                                   5000, 5000);
    ASSERT_TRUE(add_task(d, p));
    // The writes fail where the disk is full; every continuation asks from what was stored.
    const auto until = Clock::now() + std::chrono::seconds(20);
    while (server.requests().size() < 4 && Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const auto requests = server.requests();
    ASSERT_GE(requests.size(), 4u);
    std::vector<std::string> ranges;
    for (std::size_t i = 1; i < requests.size(); ++i) {
        const std::size_t at = requests[i].find("Range: bytes=");
        ASSERT_NE(at, std::string::npos) << requests[i];
        ranges.push_back(requests[i].substr(at, requests[i].find("\r\n", at) - at));
    }
    // All from the same byte: nothing more was stored, and nothing more is claimed.
    EXPECT_EQ(static_cast<std::size_t>(std::count(ranges.begin(), ranges.end(), ranges.back())),
              ranges.size());
    const long long stored = std::stoll(ranges.back().substr(13));
    EXPECT_GT(stored, 0);
    EXPECT_LT(stored, static_cast<long long>(body.size()));
    EXPECT_LE(bytes_done(d), stored + 20480);  // at most one buffer beyond what is stored
    // The worker hands events on every 100 ms or so.
    const auto seen = Clock::now() + std::chrono::seconds(2);
    while (Recorder::get().codes().size() < 4 && Clock::now() < seen) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(Recorder::get().codes(), (V{5, 6, 3, 16}));  // still going

    // Room again: the next continuation completes the file, and the count is exact.
    ASSERT_TRUE(::DeleteFileW((dir / "filler").c_str()));
    ASSERT_TRUE(Recorder::get().wait_end(std::chrono::seconds(20)));
    ASSERT_TRUE(test::wait_workers());
    EXPECT_EQ(Recorder::get().codes(), (V{5, 6, 3, 16, 8, 4}));
    EXPECT_EQ(Recorder::get().bytes_at_end(), static_cast<std::int32_t>(body.size()));
    EXPECT_TRUE(read_all(dir / "zrvideo.zip") == body);
}

}  // namespace
}  // namespace zr::download
