// The delta inside the download service: with the package that the last update kept, the task
// asks for the new package's end first, copies what did not change, fetches the rest with range
// requests, proves the rebuilt file by the signature, and fetches the whole package once whenever
// the way fails. Against real nginx (Range, If-Range and its ETags; its log counts the body bytes
// it sent) and our scripted server for the faults that nginx does not make. The packages are
// made by Info-ZIP and by Python's zipfile with `zrpack embed`, signed by minisign.
#include <gtest/gtest.h>

#include <unistd.h>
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

// The releases of one maker ("zip" or "python"), in a folder that lives as long as the process.
std::filesystem::path releases(const std::string& maker, const std::string& more = {}) {
    static std::map<std::string, std::filesystem::path> made;
    const std::string key = maker + more;
    if (const auto at = made.find(key); at != made.end()) {
        return at->second;
    }
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() /
        ("zr-delta-releases-" + std::to_string(::getpid()) + "-" + std::to_string(made.size()));
    std::filesystem::remove_all(dir);
    const std::string cmd = "python3 " + std::string(ZR_DELTA_RELEASES) + " " + dir.string() +
                            " --maker " + maker + " --zrpack " + std::string(ZRPACK) + " " + more;
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    made[key] = dir;
    static const struct Cleanup {
        ~Cleanup() {
            for (const auto& [k, d] : made) {
                std::error_code ec;
                std::filesystem::remove_all(d, ec);
            }
        }
    } cleanup;
    return dir;
}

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
        const fs::path dir = releases(c.maker);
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
                    std::to_string(c.ranges) + " range requests?",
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

// A package no longer than the end's request comes whole with its answer: nothing to copy, one
// request, and the proof all the same.
TEST_F(DeltaDownload, APackageNoLongerThanTheEndComesWithTheEndsAnswer) {
    const fs::path dir = releases("python", "--files 6 --size 3000 --only kept,one");
    keep(dir / "kept.zip");
    const fs::path served = dir / "one.zip";
    serve(served);
    ASSERT_LT(fs::file_size(served), 65536u);
    const std::string size = std::to_string(fs::file_size(served));
    {
        const CaseLog log(dir_ / "out");
        run_and_expect(param(nginx_->base() + "/soft/zrvideo.zip"), served);
        log.expect_in_order({
            "request: .*, Range: bytes=-65536",
            "answer: HTTP/1\\.1 206 Partial Content; Content-Length: " + size +
                "; Content-Range: bytes 0-[0-9]+/" + size,
            "delta: 0 entries, 0 bytes copied from the kept package; " + size +
                " bytes fetched, of them 0 in 0 range requests",
            "delta: the rebuilt package is the signed one: 0 bytes copied, " + size +
                " fetched in 1 request",
        });
    }
    const std::vector<Logged> logged = nginx_->logged(1);
    ASSERT_EQ(logged.size(), 1u) << describe(logged);
    EXPECT_EQ(logged[0].status, 206);
    EXPECT_EQ(logged[0].sent, static_cast<std::int64_t>(fs::file_size(served)));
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
    const fs::path dir = releases("python");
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

// The kept package's reader, with something done on the server once the end is read and planned:
// between the end and the body.
class AfterTheEnd final : public DeltaSource {
  public:
    AfterTheEnd(std::unique_ptr<DeltaSource> source, std::function<void()> then)
        : source_(std::move(source)), then_(std::move(then)) {}
    Status open() override { return source_->open(); }
    EndReading read_end(std::uint64_t size, std::uint64_t end_from,
                        std::span<const std::uint8_t> end) override {
        EndReading r = source_->read_end(size, end_from, end);
        if (r.verdict == EndReading::Verdict::kPlan && then_) {
            then_();
            then_ = nullptr;
        }
        return r;
    }
    Status read_kept(std::uint64_t offset, std::span<std::uint8_t> into) override {
        return source_->read_kept(offset, into);
    }
    Status absorb(std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
        return source_->absorb(offset, bytes);
    }
    Status proven() override { return source_->proven(); }

  private:
    std::unique_ptr<DeltaSource> source_;
    std::function<void()> then_;
};

// The maker publishes again while a delta is under way: nginx, holding another version than the
// one the end came from, answers the next range with the new package whole, which the download
// takes from its first byte, at its own size.
TEST_F(DeltaDownload, APackageReplacedBetweenTheEndAndTheBodyComesWhole) {
    const fs::path dir = releases("python");
    keep(dir / "kept.zip");
    serve(dir / "one.zip");
    const fs::path next = dir / "added_removed.zip";
    ASSERT_NE(fs::file_size(next), fs::file_size(dir / "one.zip"));
    const test::Planned plan(kept(), dir / "one.zip");
    ASSERT_TRUE(plan.delta());
    ASSERT_GE(plan.range_requests(), 1u);
    TaskParam p = param(nginx_->base() + "/soft/zrvideo.zip");
    const fs::path www = nginx_->www();
    p.keptPackage = [this, next, www] {
        return std::make_unique<AfterTheEnd>(test::kept_package_at(kept())(), [next, www] {
            fs::copy_file(next, www / "soft/next.zip");
            fs::rename(www / "soft/next.zip", www / "soft/zrvideo.zip");
        });
    };
    const std::string bytes = read_file(next);
    {
        const CaseLog log(dir_ / "out");
        Download d;
        test::run_task(d, p, std::chrono::seconds(60));
        log.expect_in_order({
            "new package: " + std::to_string(fs::file_size(dir / "one.zip")) + " bytes, .*",
            "request: .*, Range: " + plan.ranges()[plan.end_requests()] + ", If-Range: \".*\"",
            "answer: HTTP/1\\.1 200 OK; Content-Length: " + std::to_string(bytes.size()),
            "delta: fetching the whole package: a range was answered with 200, the whole package",
            "the file on the server changed: " + std::to_string(bytes.size()) +
                " bytes instead of " + std::to_string(fs::file_size(dir / "one.zip")) + ".*",
            "the connection completed the file",
        });
    }
    EXPECT_TRUE(read_file(out()) == bytes) << "not the new package";
    EXPECT_EQ(Recorder::get().codes_without(kEventSize), (V{5, 6, 16, 8, 4}));
    EXPECT_EQ(Recorder::get().firsts_of(kEventSize),
              (V{static_cast<std::int32_t>(fs::file_size(dir / "one.zip")),
                 static_cast<std::int32_t>(bytes.size())}));
    EXPECT_EQ(Recorder::get().last().first, static_cast<std::int32_t>(bytes.size()));
    const std::vector<Logged> logged = nginx_->logged(plan.end_requests() + 1);
    ASSERT_EQ(logged.size(), plan.end_requests() + 1) << describe(logged);
    EXPECT_EQ(logged.back().status, 200);
    EXPECT_EQ(sent(logged), plan.end_bytes() + static_cast<std::int64_t>(bytes.size()));
}

// Through the user's proxy: every request of the delta in the proxy's form, with its Range and
// If-Range, and the proxy passing nginx's answers on.
TEST_F(DeltaDownload, ThroughAProxy) {
    const fs::path dir = releases("zip");
    keep(dir / "kept.zip");
    serve(dir / "one.zip");
    const test::Planned plan(kept(), dir / "one.zip");
    ASSERT_TRUE(plan.delta());
    ScriptServer proxy;
    for (std::size_t i = 0; i < plan.requests(); ++i) {
        proxy.add(Step{.forward_port = nginx_->port()});
    }
    const std::string url = nginx_->base() + "/soft/zrvideo.zip";
    TaskParam p = param(url);
    p.proxy = proxy.host_part();
    run_and_expect(p, dir / "one.zip");
    EXPECT_EQ(proxy.mismatches(), std::vector<std::string>{});
    EXPECT_TRUE(proxy.done());
    const std::vector<std::string> requests = proxy.requests();
    ASSERT_EQ(requests.size(), plan.requests());
    // The proxy's form ends with one more empty line, which nginx, keeping the connection, takes
    // for the start of another request: a 400 of nothing once the relay closes. Only the GETs
    // count.
    std::vector<Logged> logged = nginx_->logged(plan.requests());
    std::erase_if(logged, [](const Logged& l) { return l.status == 400 && l.sent == 0; });
    expect_the_plan(logged, plan);
    const std::string host = url.substr(7, url.find('/', 7) - 7);
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const std::string extra = "Range: " + plan.ranges()[i] + "\r\n" +
                                  (i == 0 ? "" : "If-Range: " + logged[1].if_range + "\r\n");
        EXPECT_EQ(requests[i], test::expected_proxy_get(url, host, extra)) << i;
    }
}

// What a scripted server does after the end's request, and what the run log says then.
struct Script {
    const char* name;
    // The steps after the end's request, for a server.
    std::function<std::vector<Step>(const ScriptServer&)> steps;
    std::vector<std::string> log;  // in order, after the end's answer
};

// A small package's two releases (40 files: the end holds the whole directory) served by our
// scripted server, which plays what nginx does not: mangled ranges, cuts, refusals, no version.
class ScriptedDelta : public DeltaDownload {
  protected:
    void SetUp() override {
        DeltaDownload::SetUp();
        const fs::path dir = releases("python", "--files 40 --size 8000");
        keep(dir / "kept.zip");
        fs::copy_file(dir / "one.zip", served());
        served_ = read_file(served());
        plan_ = std::make_unique<test::Planned>(kept(), served());
        ASSERT_TRUE(plan_->delta()) << plan_->why();
        ASSERT_EQ(plan_->end_requests(), 1u);
        ASSERT_EQ(plan_->range_requests(), 1u);
        for (const download::DeltaPiece& p : plan_->plan().pieces) {
            if (p.from == download::DeltaPiece::From::kServer) {
                range_ = p;
            }
        }
        ASSERT_GT(range_.length, 2000u);
    }
    fs::path served() const { return dir_ / "served.zip"; }
    std::int64_t size() const { return static_cast<std::int64_t>(served_.size()); }
    std::int64_t end_from() const { return size() - 65536; }
    std::int64_t first() const { return static_cast<std::int64_t>(range_.offset); }
    std::int64_t last() const {
        return static_cast<std::int64_t>(range_.offset + range_.length - 1);
    }

    std::string get(const ScriptServer& server, const std::string& extra = {}) const {
        return test::expected_get(server.host_part(), "/soft/zrvideo.zip", server.base() + "/soft",
                                  extra);
    }
    static std::string range_line(std::int64_t from, std::int64_t to,
                                  const std::string& tag = "\"v1\"") {
        return "Range: bytes=" + std::to_string(from) + "-" + std::to_string(to) + "\r\n" +
               (tag.empty() ? "" : "If-Range: " + tag + "\r\n");
    }
    // A 206 of [from, to] of the package; `says` is its Content-Range when it lies.
    Step part(std::int64_t from, std::int64_t to, const std::string& fields = "ETag: \"v1\"\r\n",
              std::string says = {}) const {
        if (says.empty()) {
            says = std::to_string(from) + "-" + std::to_string(to) + "/" + std::to_string(size());
        }
        return Step{.head = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + says +
                            "\r\nContent-Length: " + std::to_string(to - from + 1) + "\r\n" +
                            fields + "\r\n",
                    .body = served_.substr(static_cast<std::size_t>(from),
                                           static_cast<std::size_t>(to - from + 1))};
    }
    Step end(const std::string& fields = "ETag: \"v1\"\r\n") const {
        return part(end_from(), size() - 1, fields);
    }
    Step whole() const {
        return Step{.head = ScriptServer::ok_head(served_.size()), .body = served_};
    }
    Step answer(const std::string& status) const {
        return Step{.head = "HTTP/1.1 " + status + "\r\nContent-Length: 0\r\n\r\n"};
    }
    // A step that must get exactly this request.
    static Step asked(Step step, std::string request) {
        step.expect = std::move(request);
        return step;
    }

    // Runs the task against a script; the file is the package, every step taken as written.
    void run_script(ScriptServer& server) {
        run_and_expect(param(server.base() + "/soft/zrvideo.zip"), served());
        EXPECT_EQ(server.mismatches(), std::vector<std::string>{});
        EXPECT_TRUE(server.done()) << "a step of the script was not taken";
    }

    // The end's request gets `end`; the rest goes as the script says.
    void play(const Script& c, const Step& end) {
        SCOPED_TRACE(c.name);
        Recorder::get().reset();
        fs::remove(out());
        ScriptServer server;
        server.add(asked(end, get(server, "Range: bytes=-65536\r\n")));
        for (Step& s : c.steps(server)) {
            server.add(std::move(s));
        }
        const CaseLog log(dir_ / "out");
        run_script(server);
        log.expect_in_order(c.log);
    }

    std::string served_;
    std::unique_ptr<test::Planned> plan_;
    download::DeltaPiece range_;
};

TEST_F(ScriptedDelta, AMangledAnswerToTheEndGetsTheWholePackageAskedFor) {
    struct Case {
        const char* name;
        Step end;
        std::string why;
    };
    const Case cases[] = {
        {"the package's start instead", part(0, 65535),
         "the end's range was answered with bytes 0-65535/" + std::to_string(size())},
        {"one byte short of the end", part(end_from(), size() - 2),
         "the end's range was answered with bytes [0-9]+-[0-9]+/[0-9]+"},
        {"no size",
         part(end_from(), size() - 1, {},
              std::to_string(end_from()) + "-" + std::to_string(size() - 1) + "/*"),
         "the end's answer does not say the package's size"},
        {"a refusal", answer("416 Range Not Satisfiable"),
         "the server.s answer is refused: protocol error: HTTP 416"},
        {"a length other than its range's",
         [&] {
             Step s = end();
             const std::string length = "Content-Length: " + std::to_string(size() - end_from());
             s.head.replace(s.head.find(length), length.size(),
                            "Content-Length: " + std::to_string(size() - end_from() - 1));
             s.body.pop_back();
             return s;
         }(),
         "the end's range was answered with bytes [0-9]+-[0-9]+/[0-9]+"},
        {"in chunks", end("ETag: \"v1\"\r\nTransfer-Encoding: chunked\r\n"),
         "the end's answer comes in a Transfer-Encoding other than identity"},
    };
    for (const Case& c : cases) {
        const Script script{c.name,
                            [&](const ScriptServer& server) {
                                return std::vector<Step>{asked(whole(), get(server))};
                            },
                            {"delta: fetching the whole package: " + c.why,
                             "request: GET /soft/zrvideo\\.zip HTTP/1\\.1 to [^,]*",
                             "the connection completed the file"}};
        play(script, c.end);
    }
}

// After the end, the plan's range meets each fault: the ones a retry can mend are retried and
// the delta goes on; a refusal, another file, or the same failure again and again with nothing
// received gives way to the whole package, once.
TEST_F(ScriptedDelta, EachFaultOfARangeIsMendedOrGivesWayToTheWholePackage) {
    const std::string proven = "delta: the rebuilt package is the signed one: .*";
    const std::string whole_after = "delta: fetching the whole package: ";
    const auto range_asked = [this](const ScriptServer& server, Step step) {
        return asked(std::move(step), get(server, range_line(first(), last())));
    };
    const Script scripts[] = {
        {"a cut after 1000 bytes: continued from there",
         [&](const ScriptServer& server) {
             Step cut = part(first(), last());
             cut.close_after = 1000;
             return std::vector<Step>{range_asked(server, cut),
                                      asked(part(first() + 1000, last()),
                                            get(server, range_line(first() + 1000, last())))};
         },
         {"attempt at .*: the connection broke: .*; retry 1 of 999 in .*",
          "request: .*, Range: bytes=" + std::to_string(first() + 1000) + "-" +
              std::to_string(last()) + ", If-Range: \"v1\"",
          proven}},
        {"busy, then the part",
         [&](const ScriptServer& server) {
             return std::vector<Step>{
                 range_asked(server, answer("503 Service Unavailable\r\nRetry-After: 1")),
                 range_asked(server, part(first(), last()))};
         },
         {"attempt at .*: the server is busy: .*", proven}},
        {"another part: asked for again",
         [&](const ScriptServer& server) {
             return std::vector<Step>{range_asked(server, part(first() + 1, last())),
                                      range_asked(server, part(first(), last()))};
         },
         {"attempt at .*: the server sent another part than asked for: .*", proven}},
        {"closed before a byte, three times",
         [&](const ScriptServer& server) {
             return std::vector<Step>{range_asked(server, Step{}), range_asked(server, Step{}),
                                      range_asked(server, Step{}), asked(whole(), get(server))};
         },
         {"attempt at .*: the connection broke: .*; retry 2 of 999 in .*",
          whole_after + "3 attempts in a row at one of its requests: .*",
          "request: GET /soft/zrvideo\\.zip HTTP/1\\.1 to [^,]*",
          "the connection completed the file"}},
        {"closed before a byte twice, a cut after bytes, once more before a byte: not in a row",
         [&](const ScriptServer& server) {
             Step cut = part(first(), last());
             cut.close_after = 1000;
             return std::vector<Step>{
                 range_asked(server, Step{}), range_asked(server, Step{}), range_asked(server, cut),
                 asked(Step{}, get(server, range_line(first() + 1000, last()))),
                 asked(part(first() + 1000, last()),
                       get(server, range_line(first() + 1000, last())))};
         },
         {"attempt at .*: the connection broke: .*; retry 3 of 999 in .*",
          "attempt at .*: the connection broke: .*; retry 4 of 999 in .*", proven}},
        {"refused",
         [&](const ScriptServer& server) {
             return std::vector<Step>{range_asked(server, answer("404 Not Found")),
                                      asked(whole(), get(server))};
         },
         {whole_after + "the server's answer is refused: protocol error: continuation answered 404",
          "the connection completed the file"}},
        {"redirected",
         [&](const ScriptServer& server) {
             return std::vector<Step>{
                 range_asked(server, answer("302 Found\r\nLocation: /elsewhere.zip")),
                 asked(whole(), get(server))};
         },
         {whole_after + "the server's answer is refused: protocol error: continuation answered 302",
          "the connection completed the file"}},
        {"the part in chunks",
         [&](const ScriptServer& server) {
             Step chunked = part(first(), last(), "ETag: \"v1\"\r\nTransfer-Encoding: chunked\r\n");
             return std::vector<Step>{range_asked(server, chunked), asked(whole(), get(server))};
         },
         {whole_after + "the server's answer is refused: unsupported: a Transfer-Encoding other "
                        "than identity",
          "the connection completed the file"}},
        {"another file's part",
         [&](const ScriptServer& server) {
             return std::vector<Step>{
                 range_asked(server, part(first(), last(), "ETag: \"v1\"\r\n",
                                          std::to_string(first()) + "-" + std::to_string(last()) +
                                              "/" + std::to_string(size() + 1))),
                 asked(whole(), get(server))};
         },
         {whole_after + "the file on the server changed",
          "attempt at .*: the file on the server changed: .*",
          "the connection completed the file"}},
    };
    for (const Script& script : scripts) {
        play(script, end());
    }
}

// A server that names no version: nothing to send as If-Range, and the proof alone vouches for
// the rebuilt file.
TEST_F(ScriptedDelta, WithoutAVersionTheRangesGoWithoutIfRange) {
    const Script script{
        "no ETag, no Last-Modified",
        [&](const ScriptServer& server) {
            return std::vector<Step>{
                asked(part(first(), last(), {}), get(server, range_line(first(), last(), {})))};
        },
        {"the answer names no version of the file: .*",
         "delta: the rebuilt package is the signed one: .*"}};
    play(script, end({}));
}

}  // namespace
}  // namespace zr::download
