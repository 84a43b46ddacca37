// The delta inside the download service: with the package that the last update kept, the task
// asks for the new package's end first, copies what did not change, fetches the rest with range
// requests, proves the rebuilt file by the signature, and fetches the whole package once whenever
// the way fails. Against real nginx (Range, If-Range and its ETags; its log counts the body bytes
// it sent) and our scripted server for the faults that nginx does not make. The packages are
// made by Info-ZIP and by Python's zipfile with `zrpack embed`, signed by minisign.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "delta_fixture.h"
#include "download/download.h"
#include "download/test_seam.h"
#include "nginx.h"
#include "recorder.h"
#include "script_server.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace zr::download {
namespace {

namespace fs = std::filesystem;
using test::CaseLog;
using test::literally;
using test::Nginx;
using test::read_file;
using test::Recorder;
using test::ScriptServer;
using test::Step;
using V = std::vector<std::int32_t>;
using Logged = Nginx::Logged;

class DeltaDownload : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = test::scratch_dir("zr-delta-dl-");
        fs::create_directories(dir_ / "out");
        fs::create_directories(dir_ / "run");
        // Ranges ignored below /whole/, as some servers and caches do.
        nginx_ = std::make_unique<Nginx>(dir_ / "nginx", "  location /whole/ { max_ranges 0; }");
        ASSERT_TRUE(nginx_->running()) << read_file(nginx_->error_log());
        fs::create_directories(nginx_->www() / "whole");
        Recorder::get().reset();
        testing::set_retry_wait_ms(20);
    }
    void TearDown() override {
        EXPECT_TRUE(test::wait_workers());
        nginx_.reset();
        fs::remove_all(dir_);
    }

    fs::path kept() const { return dir_ / "run/zrvideo.prev.zip"; }
    fs::path out() const { return dir_ / "out/zrvideo.zip"; }
    void keep(const fs::path& package) {
        fs::remove(kept());
        fs::copy_file(package, kept());
    }
    void serve(const fs::path& package, const std::string& folder = "soft") {
        fs::copy_file(package, nginx_->www() / folder / "zrvideo.zip",
                      fs::copy_options::overwrite_existing);
    }
    TaskParam param(const std::string& url) const {
        TaskParam p = test::task_param(url, out().string(), 5000, 10000);
        p.keptPackage = test::kept_package_at(kept());
        return p;
    }
    // Runs the task; the file must be the package served, whole, told by one size event.
    void run_and_expect(const TaskParam& p, const fs::path& served) {
        const std::string bytes = read_file(served);
        Download d;
        const test::MostBytesSeen most(d);
        test::run_task(d, p, std::chrono::seconds(60));
        EXPECT_EQ(Recorder::get().codes(), (V{5, 6, 3, 16, 8, 4}));
        EXPECT_EQ(Recorder::get().firsts_of(kEventSize),
                  V{static_cast<std::int32_t>(bytes.size())});
        EXPECT_EQ(Recorder::get().last().first, static_cast<std::int32_t>(bytes.size()));
        EXPECT_EQ(Recorder::get().bytes_at_end(), static_cast<std::int32_t>(bytes.size()));
        EXPECT_LE(most.most(), static_cast<std::int32_t>(bytes.size()));
        EXPECT_TRUE(read_file(out()) == bytes) << "the file is not the package served";
    }

    fs::path dir_;
    std::unique_ptr<Nginx> nginx_;
};

std::int64_t sent(const std::vector<Logged>& lines) {
    std::int64_t sum = 0;
    for (const Logged& l : lines) {
        sum += l.sent;
    }
    return sum;
}

std::string describe(const std::vector<Logged>& lines) {
    std::string out;
    for (const Logged& l : lines) {
        out += std::to_string(l.status) + " [" + l.range + "] [" + l.if_range + "] " +
               std::to_string(l.sent) + "\n";
    }
    return out;
}

// nginx's lines for a delta that went as planned: the end (and the rest of the directory), then
// each range of the plan, every one after the first with the first answer's ETag.
void expect_the_plan(const std::vector<Logged>& lines, const test::Planned& plan) {
    ASSERT_EQ(lines.size(), plan.requests()) << describe(lines);
    EXPECT_EQ(lines[0].status, 206);
    EXPECT_EQ(lines[0].range, "bytes=-65536");
    EXPECT_EQ(lines[0].if_range, "");
    const std::string tag = lines.size() > 1 ? lines[1].if_range : "";
    EXPECT_TRUE(lines.size() == 1 || tag.starts_with('"')) << describe(lines);
    const std::vector<std::string> ranges = plan.ranges();
    for (std::size_t i = 1; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].status, 206);
        EXPECT_EQ(lines[i].range, ranges[i]) << i;
        EXPECT_EQ(lines[i].if_range, tag) << i;
    }
    EXPECT_EQ(sent(lines), plan.fetched()) << describe(lines);
}

struct Release {
    const char* name;
    const char* maker;
    const char* served;
    std::size_t ranges;  // the plan's range requests, beside the end's two
};

// The releases that change a little: the delta's way, with exactly the plan's bytes fetched.
TEST_F(DeltaDownload, OnlyWhatChangedIsFetched) {
    const Release cases[] = {
        {"one file of 2000 changed, Info-ZIP", "zip", "one", 1},
        {"one file of 2000 changed, zipfile and zrpack", "python", "one", 1},
        {"the entries reordered", "python", "reordered", 0},
        {"a file added and one removed", "zip", "added_removed", 2},
    };
    for (const Release& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder::get().reset();
        const fs::path dir = test::releases(c.maker);
        keep(dir / "kept.zip");
        const fs::path served = dir / (std::string(c.served) + ".zip");
        serve(served);
        const test::Planned plan(kept(), served);
        ASSERT_TRUE(plan.delta()) << plan.why();
        EXPECT_EQ(plan.range_requests(), c.ranges);
        fs::remove(out());
        const std::size_t before = nginx_->requests().size();
        {
            const CaseLog log(dir_ / "out");
            run_and_expect(param(nginx_->base() + "/soft/zrvideo.zip"), served);
            const std::string size = std::to_string(fs::file_size(served));
            log.expect_in_order({
                "delta: the kept package is read; the new package's end comes first",
                "request: GET /soft/zrvideo\\.zip HTTP/1\\.1 to .*, Range: bytes=-65536",
                "answer: HTTP/1\\.1 206 Partial Content; Content-Length: 65536; Content-Range: "
                "bytes [0-9]+-[0-9]+/" +
                    size,
                "request: .*, Range: bytes=[0-9]+-[0-9]+, If-Range: \".*\"",
                "new package: " + size +
                    " bytes, 2020 entries, version 2\\.[0-9]\\.0\\.0 \\(key "
                    "68FC7850F620E250\\)",
                "delta: [0-9]+ entries, [0-9]+ bytes copied from the kept package; " +
                    std::to_string(plan.fetched()) + " bytes fetched, of them [0-9]+ in " +
                    std::to_string(c.ranges) + " range requests",
                "delta: the rebuilt package is the signed one: [0-9]+ bytes copied, " +
                    std::to_string(plan.fetched()) + " fetched in " +
                    std::to_string(plan.requests()) + " requests",
                "the connection completed the file",
            });
            EXPECT_EQ(log.text().find("fetching the whole package"), std::string::npos);
        }
        expect_the_plan(nginx_->logged_since(before, plan.requests()), plan);
    }
}

// How the whole package comes after a delta that can't be made or fails: at once, after the end,
// or after the plan; the server's lines by status and range, and every byte it sent.
enum class Whole : std::uint8_t {
    kAtOnce,           // no delta: one plain request
    kAsTheEndsAnswer,  // the end's range answered with 200: that answer is the whole package
    kAfterTheEnd,      // the end's request(s), then one plain request
    kAfterThePlan,     // the end's, the plan's ranges, then one plain request
};

TEST_F(DeltaDownload, TheWholePackageComesOnceWhereTheDeltaCannotBeMade) {
    const fs::path dir = test::releases("python");
    struct Case {
        const char* name;
        const char* served;
        std::function<void(const fs::path&)> kept;  // makes the kept package at that path
        const char* folder;
        Whole whole;
        const char* why;  // the run log's reason, a regular expression
    };
    const auto good = [&](const fs::path& at) { fs::copy_file(dir / "kept.zip", at); };
    const Case cases[] = {
        {"every file changed", "every", good, "soft", Whole::kAfterTheEnd,
         "delta: fetching the whole package: limit reached: the changes need [0-9]+ of [0-9]+ "
         "bytes, more than half of the package"},
        {"no kept package", "one", [](const fs::path&) {}, "soft", Whole::kAtOnce,
         "delta: no kept package to build on: .*zrvideo\\.prev\\.zip.*"},
        {"a truncated kept package", "one",
         [&](const fs::path& at) {
             fs::copy_file(dir / "kept.zip", at);
             fs::resize_file(at, fs::file_size(at) / 2);
         },
         "soft", Whole::kAtOnce, "delta: no kept package to build on: .*"},
        {"a byte flipped in the kept package's data", "one",
         [&](const fs::path& at) {
             std::vector<std::uint8_t> bytes = test::file_bytes(dir / "kept.zip");
             const test::Planned plan(dir / "kept.zip", dir / "one.zip");
             const download::DeltaPiece* piece = plan.first_kept();
             ASSERT_NE(piece, nullptr);
             bytes[piece->kept_offset + piece->length / 2] ^= 0x10;
             std::ofstream(at, std::ios::binary)
                 .write(reinterpret_cast<const char*>(bytes.data()),
                        static_cast<std::streamsize>(bytes.size()));
         },
         "soft", Whole::kAfterThePlan,
         "delta: fetching the whole package: signature rejected: rebuilt package: differs from the "
         "one that its signature signed"},
        {"a server that answers ranges with 200", "one", good, "whole", Whole::kAsTheEndsAnswer,
         "delta: fetching the whole package: the end's range was answered with 200, the whole "
         "package"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder::get().reset();
        fs::remove(kept());
        fs::remove(out());
        c.kept(kept());
        const fs::path served = dir / (std::string(c.served) + ".zip");
        serve(served, c.folder);
        const auto size = static_cast<std::int64_t>(fs::file_size(served));
        const test::Planned plan(dir / "kept.zip", served);
        const std::size_t before = nginx_->requests().size();
        {
            const CaseLog log(dir_ / "out");
            run_and_expect(param(nginx_->base() + "/" + c.folder + "/zrvideo.zip"), served);
            log.expect_in_order({c.why, "the connection completed the file"});
            EXPECT_EQ(log.text().find("the rebuilt package is the signed one"), std::string::npos);
        }
        std::vector<Logged> expected;
        std::vector<std::string> ranges = plan.ranges();
        switch (c.whole) {
            case Whole::kAtOnce:
                ranges.clear();
                break;
            case Whole::kAsTheEndsAnswer:
                ranges.resize(1);
                break;
            case Whole::kAfterTheEnd:
                ranges.resize(plan.end_requests());
                break;
            case Whole::kAfterThePlan:
                break;
        }
        const std::size_t lines = ranges.size() + (c.whole == Whole::kAsTheEndsAnswer ? 0 : 1);
        const std::vector<Logged> logged = nginx_->logged_since(before, lines);
        ASSERT_EQ(logged.size(), lines) << describe(logged);
        for (std::size_t i = 0; i < ranges.size(); ++i) {
            EXPECT_EQ(logged[i].range, ranges[i]) << i;
            EXPECT_EQ(logged[i].status, c.whole == Whole::kAsTheEndsAnswer ? 200 : 206) << i;
        }
        if (c.whole != Whole::kAsTheEndsAnswer) {
            EXPECT_EQ(logged.back().status, 200);
            EXPECT_EQ(logged.back().range, "") << "the whole package asked for in the plain form";
        }
        const std::int64_t before_whole = c.whole == Whole::kAfterThePlan  ? plan.fetched()
                                          : c.whole == Whole::kAfterTheEnd ? plan.end_bytes()
                                                                           : 0;
        EXPECT_EQ(sent(logged), before_whole + size) << describe(logged);
    }
}

}  // namespace
}  // namespace zr::download
