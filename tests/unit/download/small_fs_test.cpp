// The package file on a small file system (small_fs.sh mounts a tmpfs of its own and names it in
// ZR_SMALL_FS). The file's blocks are reserved when it is created, so here a full disk fails the
// creation, never a write half-way through.
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "download/download.h"
#include "download/test_seam.h"
#include "recorder.h"
#include "script_server.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace zr::download {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::Recorder;
using test::ScriptServer;
using test::Step;
using V = std::vector<std::int32_t>;

class SmallFileSystem : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* dir = std::getenv("ZR_SMALL_FS");
        ASSERT_NE(dir, nullptr) << "run through tests/unit/download/small_fs.sh";
        dir_ = dir;
        struct statvfs st {};
        ASSERT_EQ(::statvfs(dir, &st), 0);
        ASSERT_LE(st.f_blocks * st.f_frsize, 8u << 20) << "not a small file system";
        Recorder::get().reset();
        testing::set_retry_wait_ms(20);
    }
    void TearDown() override {
        EXPECT_TRUE(test::wait_workers());
        Recorder::get().hook(nullptr);
        for (const auto& e : fs::directory_iterator(dir_)) {
            fs::remove(e.path());
        }
    }
    TaskParam param(const std::string& url) {
        return test::task_param(url, (dir_ / "a.zip").string(), 2000, 2000);
    }
    std::uint64_t free_bytes() const {
        struct statvfs st {};
        ::statvfs(dir_.c_str(), &st);
        return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
    }
    fs::path dir_;
};

TEST_F(SmallFileSystem, PackageLargerThanTheDiskFailsAtItsCreation) {
    const std::string body = test::random_bytes(free_bytes() + (1u << 20));
    ScriptServer server;
    server.serve_file(body);
    Download d;
    test::run_task(d, param(server.base() + "/a.zip"));
    EXPECT_EQ(Recorder::get().codes(), (V{5, 9, 4}));
    EXPECT_EQ(server.connections(), 1);       // not retried
    EXPECT_TRUE(fs::exists(dir_ / "a.zip"));  // the service deletes nothing it made
    EXPECT_LT(fs::file_size(dir_ / "a.zip"), body.size());
}

// Once created, the file has its blocks: another writer that fills the disk meanwhile takes
// nothing from the download.
TEST_F(SmallFileSystem, DiskFilledAfterTheCreationTakesNothingFromTheDownload) {
    const std::string body = test::random_bytes(1u << 20);
    ScriptServer server;
    // The rest comes half a second later, when the disk is full.
    server.add(
        Step{.head = ScriptServer::ok_head(body.size()), .body = body, .close_after = 100000});
    server.add(Step{.expect = std::nullopt,
                    .head = "HTTP/1.1 206 Partial Content\r\nContent-Length: " +
                            std::to_string(body.size() - 100000) +
                            "\r\nContent-Range: bytes 100000-" + std::to_string(body.size() - 1) +
                            "/" + std::to_string(body.size()) + "\r\n\r\n",
                    .body = body.substr(100000),
                    .delay_ms = 500});
    std::uint64_t left = 1;
    Recorder::get().hook([&](std::int32_t code) {
        if (code != kEventSize) {
            return;
        }
        std::ofstream filler(dir_ / "filler", std::ios::binary);
        const std::string block(4096, 'f');
        while (filler.write(block.data(), block.size()) && filler.flush()) {
        }
        left = free_bytes();
    });
    Download d;
    test::run_task(d, param(server.base() + "/a.zip"));
    EXPECT_EQ(left, 0u);
    EXPECT_NE(server.requests().at(1).find("Range: bytes=100000-"), std::string::npos);
    EXPECT_EQ(Recorder::get().codes(), (V{5, 6, 3, 16, 8, 4}));
    EXPECT_EQ(Recorder::get().bytes_at_end(), static_cast<std::int32_t>(body.size()));
    EXPECT_TRUE(read_file(dir_ / "a.zip") == body);
}

}  // namespace
}  // namespace zr::download
