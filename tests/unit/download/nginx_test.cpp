// The download service against real nginx on loopback: a 200 of a file several mapping
// windows long, a continuation answered with 206 for nginx's own version of the file, a file
// replaced on the server during the download, a server that turns a second connection away
// with 503 and Retry-After, and a 404.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "download/download.h"
#include "download/test_seam.h"
#include "nginx.h"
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
using test::Nginx;
using test::read_file;

class NginxTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = test::scratch_dir("zr-nginx-");
        fs::create_directories(dir_ / "out");
        nginx_ = std::make_unique<Nginx>(dir_ / "nginx");
        ASSERT_TRUE(nginx_->running()) << read_file(nginx_->error_log());
        body_ = test::random_bytes(2 * (8u << 20) + 4321, 3);
        std::ofstream(nginx_->www() / "soft/zrvideo.zip", std::ios::binary) << body_;
        Recorder::get().reset();
        testing::set_retry_wait_ms(20);
    }
    void TearDown() override {
        EXPECT_TRUE(test::wait_workers());
        nginx_.reset();
        fs::remove_all(dir_);
    }
    TaskParam param(const std::string& url) {
        return test::task_param(url, (dir_ / "out/zrvideo.zip").string(), 5000, 10000);
    }
    void run(const TaskParam& p) {
        Download d;
        test::run_task(d, p, std::chrono::seconds(60));
    }

    fs::path dir_;
    std::unique_ptr<Nginx> nginx_;
    std::string body_;
};

TEST_F(NginxTest, WholeFileWith200) {
    run(param(nginx_->base() + "/soft/zrvideo.zip"));
    EXPECT_EQ(Recorder::get().codes(), (V{5, 6, 3, 16, 8, 4}));
    EXPECT_EQ(Recorder::get().last().first, static_cast<std::int32_t>(body_.size()));
    EXPECT_EQ(Recorder::get().bytes_at_end(), static_cast<std::int32_t>(body_.size()));
    // Compared inside EXPECT_TRUE so that a mismatch doesn't print two bodies of 16 MB.
    EXPECT_TRUE(read_file(dir_ / "out/zrvideo.zip") == body_);
}

// The continuation carries nginx's own ETag as If-Range, and nginx, finding its file unchanged,
// sends the rest.
TEST_F(NginxTest, ContinuationGets206) {
    // Our server passes nginx's answers through and cuts the first one off part way.
    ScriptServer relay;
    relay.add(Step{.forward_port = nginx_->port(), .forward_cut = 5'000'000});
    relay.add(Step{.forward_port = nginx_->port()});
    run(param(relay.base() + "/soft/zrvideo.zip"));
    EXPECT_EQ(Recorder::get().codes(), (V{5, 6, 3, 16, 8, 4}));
    EXPECT_TRUE(read_file(dir_ / "out/zrvideo.zip") == body_);
    const auto requests = relay.requests();
    ASSERT_EQ(requests.size(), 2u);
    const std::size_t at = requests[1].find("Range: bytes=");
    ASSERT_NE(at, std::string::npos);
    const long long from = std::stoll(requests[1].substr(at + 13));
    EXPECT_GT(from, 4'000'000);
    EXPECT_LT(from, 5'000'000);
    EXPECT_NE(requests[1].find("\r\nIf-Range: \""), std::string::npos) << requests[1];
    const auto logged = nginx_->requests();
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_TRUE(logged[1].starts_with("206 ")) << logged[1];
}

// The maker renames a new package over the old one while a download is under way; then the
// connection stalls and is continued. nginx, whose file no longer has the version asked for,
// answers the continuation with the new file whole: the download ends as exactly the new file,
// at its own size, and never as a splice of the two.
TEST_F(NginxTest, APackageReplacedDuringTheDownloadEndsAsTheNewOne) {
    struct Case {
        const char* name;
        std::size_t size;
    };
    const Case cases[] = {
        {"a longer package", body_.size() + 100000},
        {"a shorter package", body_.size() / 2},
        {"one of the same size", body_.size()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder::get().reset();
        fs::remove(dir_ / "out/zrvideo.zip");
        std::ofstream(nginx_->www() / "soft/zrvideo.zip", std::ios::binary) << body_;
        const std::string next = test::random_bytes(c.size, 4);
        { std::ofstream(nginx_->www() / "soft/next.zip", std::ios::binary) << next; }
        // Another second as its time, so that nginx's version of it differs at the same size.
        fs::last_write_time(
            nginx_->www() / "soft/next.zip",
            fs::last_write_time(nginx_->www() / "soft/zrvideo.zip") + std::chrono::seconds(10));
        ScriptServer relay;
        relay.add(Step{.stall = true,
                       .no_read = true,
                       .tunnel_port = nginx_->port(),
                       .tunnel_cut = 3'000'000});
        relay.add(Step{.no_read = true, .tunnel_port = nginx_->port()});
        TaskParam p = param(relay.base() + "/soft/zrvideo.zip");
        p.receiveTimeout = 500;
        Download d;
        Recorder::get().watch(&d);
        const test::CaseLog log(dir_ / "out");
        ASSERT_TRUE(add_task(d, p));
        // Renamed over it once the first answer has stalled.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (bytes_done(d) < 2'900'000 && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        fs::rename(nginx_->www() / "soft/next.zip", nginx_->www() / "soft/zrvideo.zip");
        ASSERT_TRUE(Recorder::get().wait_end(std::chrono::seconds(60)));
        ASSERT_TRUE(test::wait_workers());
        EXPECT_TRUE(read_file(dir_ / "out/zrvideo.zip") == next);
        EXPECT_EQ(Recorder::get().last().first, static_cast<std::int32_t>(next.size()));
        EXPECT_EQ(Recorder::get().bytes_at_end(), static_cast<std::int32_t>(next.size()));
        EXPECT_EQ(Recorder::get().codes_without(kEventSize), (V{5, 6, 16, 8, 4}));
        std::vector<std::int32_t> expected_sizes{static_cast<std::int32_t>(body_.size())};
        if (next.size() != body_.size()) {
            expected_sizes.push_back(static_cast<std::int32_t>(next.size()));
        }
        EXPECT_EQ(Recorder::get().firsts_of(kEventSize), expected_sizes);
        log.expect_in_order(
            {"request: GET /soft/zrvideo\\.zip HTTP/1\\.1 to .*, Range: bytes=[0-9]+-, "
             "If-Range: \".*\"",
             "answer: HTTP/1\\.1 200 OK; Content-Length: " + std::to_string(next.size()),
             "the file on the server changed.*", "the connection completed the file"});
        const auto logged = nginx_->requests();
        ASSERT_GE(logged.size(), 2u);
        EXPECT_TRUE(logged.back().starts_with("200 ")) << logged.back();
        EXPECT_NE(logged.back().find("\"bytes="), std::string::npos) << logged.back();
    }
}

// nginx lets one download through at a time and turns the next away with 503 and Retry-After;
// the second client waits as told (and a little more), again and again, and gets the file once
// the first is done.
TEST_F(NginxTest, ASecondClientTurnedAwayWaitsItsTurn) {
    testing::set_retry_wait_ms(500);  // a Retry-After of 1 s lasts 100 ms
    fs::create_directories(nginx_->www() / "busy");
    const std::string body = test::random_bytes(2'000'000, 5);
    std::ofstream(nginx_->www() / "busy/zrvideo.zip", std::ios::binary) << body;
    const std::string url = nginx_->base() + "/busy/zrvideo.zip";
    TaskParam first = param(url);
    first.localPath = (dir_ / "out/first.zip").string();
    first.eventHandler = nullptr;
    Download d1;
    ASSERT_TRUE(add_task(d1, first));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (bytes_done(d1) == 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    TaskParam second = param(url);
    second.localPath = (dir_ / "out/second.zip").string();
    {
        const test::CaseLog log(dir_ / "out");
        run(second);
        EXPECT_EQ(Recorder::get().codes(), (V{5, 6, 3, 16, 8, 4}));
        const auto waits = log.numbers(
            "attempt at .*: the server is busy: protocol error: HTTP 503, Retry-After: 1; retry "
            "[0-9]+ of 999 in ([0-9]+) ms \\(Retry-After 1000 ms, spread by [0-9]+ ms\\)");
        ASSERT_GE(waits.size(), 1u) << log.text();
        for (long long w : waits) {
            EXPECT_GE(w, 1000);  // never before the time named, at most half of it later
            EXPECT_LE(w, 1500);
        }
    }
    ASSERT_TRUE(test::wait_workers());
    EXPECT_TRUE(read_file(dir_ / "out/first.zip") == body);
    EXPECT_TRUE(read_file(dir_ / "out/second.zip") == body);
    int turned_away = 0;
    for (const std::string& line : nginx_->requests()) {
        turned_away += line.starts_with("503 ");
    }
    EXPECT_GE(turned_away, 1);
}

TEST_F(NginxTest, MissingFileIs404) {
    run(param(nginx_->base() + "/soft/none.zip"));
    EXPECT_EQ(Recorder::get().codes(), (V{5, 9, 4}));
    EXPECT_FALSE(fs::exists(dir_ / "out/zrvideo.zip"));
}

}  // namespace
}  // namespace zr::download
