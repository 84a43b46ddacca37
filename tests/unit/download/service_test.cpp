// The download service against our scripted loopback server: events, request bytes, the file
// on disk, retries, continuations, renaming and tear-down.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "download/download.h"
#include "download/naming.h"
#include "download/test_seam.h"
#include "platform/fault.h"
#include "platform/run_log.h"
#include "recorder.h"
#include "script_server.h"

// Steps are written with designated initializers that name only what a case needs.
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
using test::utf8_path;

using test::random_bytes;
using test::read_file;

class DownloadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = test::scratch_dir("zr-dl-");
        Recorder::get().reset();
        testing::set_retry_wait_ms(20);
    }
    void TearDown() override {
        EXPECT_TRUE(test::wait_workers());
        fs::remove_all(dir_);
    }

    TaskParam param(const std::string& url, const std::string& name = "a.zip") {
        return test::task_param(url, (dir_ / name).string(), 2000, 2000);
    }

    // Runs one task to its end-of-task event.
    void run(Download& d, const TaskParam& p) {
        test::run_task(d, p);
        EXPECT_EQ(bytes_done(d), 0);  // released after the end-of-task event
    }

    fs::path dir_;
};

TEST_F(DownloadTest, PlainDownloadStoresEveryByteAndRaisesTheEventsInOrder) {
    ScriptServer server;
    const std::string body = random_bytes(100000);
    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    server.add(Step{.expect = test::expected_get(host, "/soft/a%20b.zip", server.base() + "/soft"),
                    .head = ScriptServer::ok_head(body.size()),
                    .body = body});
    Download d;
    run(d, param(server.base() + "/soft/a b.zip\r\n"));
    EXPECT_EQ(server.mismatches(), std::vector<std::string>{});
    EXPECT_EQ(Recorder::get().codes(), (V{5, 6, 3, 16, 8, 4}));
    const auto events = Recorder::get().events();
    EXPECT_EQ(events[1].first, 0);
    EXPECT_EQ(events[1].second, 100000);
    EXPECT_EQ(events[2].first, 100000);
    EXPECT_EQ(Recorder::get().last().first, 100000);
    EXPECT_EQ(Recorder::get().last().connection, 0u);
    EXPECT_EQ(Recorder::get().bytes_at_end(), 100000);
    EXPECT_LE(Recorder::get().data_bytes(), 100000);
    EXPECT_GT(Recorder::get().data_bytes(), 100000 - 20480);
    EXPECT_EQ(Recorder::get().data_bytes(), 100000);  // the bytes with the header are a read too
    for (const auto& e : events) {
        EXPECT_NE(e.thread, std::this_thread::get_id());
        EXPECT_EQ(e.thread, events.front().thread);  // all on the worker
        if (e.code == kEventData) {
            EXPECT_LE(e.first, 10240);
        }
    }
    EXPECT_EQ(read_file(dir_ / "a.zip"), body);
}

TEST_F(DownloadTest, HeaderFieldsMatchInAnyCaseAndBodyWithTheHeaderCounts) {
    ScriptServer server;
    server.add(Step{.head = "HTTP/1.0 200 OK\r\ncontent-length:5\r\n\r\n", .body = "hello"});
    Download d;
    run(d, param(server.base() + "/a.zip"));
    EXPECT_EQ(Recorder::get().codes(), (V{5, 6, 3, 16, 8, 4}));
    EXPECT_EQ(Recorder::get().bytes_at_end(), 5);
    EXPECT_EQ(read_file(dir_ / "a.zip"), "hello");
}

// The bytes that come with the header begin the first read, and every completed read raises a
// data event, however many of its bytes were there already.
TEST_F(DownloadTest, BodyThatComesWithTheHeaderIsReadLikeAnyOther) {
    const std::string body = random_bytes(3500);
    struct Case {
        const char* name;
        std::string head;  // sent in one piece
        std::string rest;  // sent after it
        std::int32_t chunk;
        std::vector<std::int32_t> reads;
    };
    const Case cases[] = {
        {"all of it with the header",
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
         "",
         10240,
         {5}},
        {"a part with the header",
         ScriptServer::ok_head(3500) + body.substr(0, 300),
         body.substr(300),
         10240,
         {3500}},
        {"several reads with the header",
         ScriptServer::ok_head(3500) + body,
         "",
         1000,
         {1000, 1000, 1000, 500}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder::get().reset();
        fs::remove(dir_ / "a.zip");
        ScriptServer server;
        server.add(Step{.head = c.head, .body = c.rest});
        TaskParam p = param(server.base() + "/a.zip");
        p.receiveChunk = c.chunk;
        Download d;
        run(d, p);
        std::vector<std::int32_t> codes;
        std::vector<std::int32_t> reads;
        for (const auto& e : Recorder::get().events()) {
            codes.push_back(e.code);
            if (e.code == kEventData) {
                reads.push_back(e.first);
            }
        }
        V expected{5, 6, 3};
        expected.insert(expected.end(), c.reads.size(), kEventData);
        expected.insert(expected.end(), {8, 4});
        EXPECT_EQ(codes, expected);
        EXPECT_EQ(reads, c.reads);
        const std::size_t size = c.reads.size() == 1 && c.reads[0] == 5 ? 5 : body.size();
        EXPECT_EQ(Recorder::get().bytes_at_end(), static_cast<std::int32_t>(size));
        EXPECT_EQ(read_file(dir_ / "a.zip"), size == 5 ? std::string("hello") : body);
    }
}

TEST_F(DownloadTest, AnswersThatFailTheConnectionAtOnce) {
    struct Case {
        const char* name;
        std::string head;
        std::int32_t end_value;
    };
    const Case cases[] = {
        {"404", "HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\n", 0},
        {"403", "HTTP/1.1 403 Forbidden\r\n\r\n", 0},
        {"500", "HTTP/1.1 500 Oops\r\nContent-Length: 3\r\n\r\n", 0},
        {"no length", "HTTP/1.1 200 OK\r\n\r\n", -1},
        {"206 first", "HTTP/1.1 206 Partial\r\nContent-Length: 3\r\n\r\n", -1},
        {"zero length", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 0},
        {"over 2 GiB", "HTTP/1.1 200 OK\r\nContent-Length: 2147483648\r\n\r\n", 0},
        {"chunked", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
         0},
        // No length to create the file with, as for any 200 without one.
        {"chunked without a length", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", -1},
        {"oversized header",
         "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nX: " + std::string(4100, 'x') + "\r\n\r\n", 0},
        {"not http", "SSH-2.0-OpenSSH\r\n\r\n", 0},
        {"302 without location", "HTTP/1.1 302 Found\r\n\r\n", 0},
        {"redirect to ftp", "HTTP/1.1 301 Moved\r\nLocation: ftp://h/a.zip\r\n\r\n", 0},
        {"redirect to another scheme", "HTTP/1.1 302 Found\r\nLocation: gopher://h/a.zip\r\n\r\n",
         0},
        {"307 without location", "HTTP/1.1 307 Temporary Redirect\r\n\r\n", 0},
        {"308 to ftp", "HTTP/1.1 308 Permanent Redirect\r\nLocation: ftp://h/a.zip\r\n\r\n", 0},
        // Neither a redirect nor a busy server.
        {"300", "HTTP/1.1 300 Multiple Choices\r\nLocation: b.zip\r\n\r\n", 0},
        {"304", "HTTP/1.1 304 Not Modified\r\nLocation: b.zip\r\n\r\n", 0},
        {"305", "HTTP/1.1 305 Use Proxy\r\nLocation: b.zip\r\n\r\n", 0},
        {"501", "HTTP/1.1 501 Not Implemented\r\nRetry-After: 1\r\n\r\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder::get().reset();
        ScriptServer server;
        server.add(Step{.head = c.head, .body = "abc"});
        Download d;
        run(d, param(server.base() + "/soft/a.zip"));
        EXPECT_EQ(Recorder::get().codes(), (V{5, 9, 4}));
        EXPECT_EQ(Recorder::get().last().first, c.end_value);
        EXPECT_EQ(server.connections(), 1);  // never retried
        EXPECT_FALSE(fs::exists(dir_ / "a.zip"));
    }
}

TEST_F(DownloadTest, RelativeRedirectWithCookieLeadsToTheSameFolder) {
    ScriptServer server;
    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    const std::string referer = server.base() + "/soft";
    server.add(Step{.expect = test::expected_get(host, "/soft/a.zip", referer),
                    .head = "HTTP/1.1 302 Found\r\nLocation: b.zip\r\n"
                            "Set-Cookie: sid=42; Path=/\r\n\r\n"});
    server.add(
        Step{.expect = test::expected_get(host, "/soft/b.zip", referer, "Cookie: sid=42\r\n"),
             .head = "HTTP/1.1 301 Moved\r\nlocation: /root/c.zip\r\n\r\n"});
    server.add(
        Step{.expect = test::expected_get(host, "/root/c.zip", referer, "Cookie: sid=42\r\n"),
             .head = ScriptServer::ok_head(3),
             .body = "xyz"});
    Download d;
    run(d, param(server.base() + "/soft/a.zip"));
    EXPECT_EQ(server.mismatches(), std::vector<std::string>{});
    EXPECT_EQ(Recorder::get().codes(), (V{5, 6, 3, 16, 8, 4}));
    EXPECT_EQ(read_file(dir_ / "a.zip"), "xyz");
}

// Nothing that an answer hands over may put a line of its own into the next request: a cookie
// with a control byte in its name or value is not kept (the redirect is followed without it), a
// location with one is not followed.
TEST_F(DownloadTest, ControlBytesFromAnAnswerNeverReachARequest) {
    struct CookieCase {
        const char* name;
        std::string set_cookie;
        std::string cookie_line;  // what the redirected request carries
    };
    const CookieCase cookies[] = {
        {"bare CR in the value", "a=b\rX-Injected: yes", ""},
        {"control byte in the name", "a\x01=b", ""},
        {"DEL in the value", "a=b\x7f", ""},
        {"tab inside the value", "a=b\tc", ""},
        {"control bytes after the value only", "a=b; x=\x01\r", "Cookie: a=b\r\n"},
        {"plain", "sid=42", "Cookie: sid=42\r\n"},
    };
    for (const CookieCase& c : cookies) {
        SCOPED_TRACE(c.name);
        Recorder::get().reset();
        fs::remove(dir_ / "a.zip");
        ScriptServer server;
        const std::string host = "127.0.0.1:" + std::to_string(server.port());
        server.add(Step{.head = "HTTP/1.1 302 Found\r\nLocation: b.zip\r\nSet-Cookie: " +
                                c.set_cookie + "\r\n\r\n"});
        server.add(Step{.expect = test::expected_get(host, "/soft/b.zip", server.base() + "/soft",
                                                     c.cookie_line),
                        .head = ScriptServer::ok_head(2),
                        .body = "ok"});
        Download d;
        run(d, param(server.base() + "/soft/a.zip"));
        EXPECT_EQ(server.mismatches(), std::vector<std::string>{});
        EXPECT_EQ(Recorder::get().codes(), (V{5, 6, 3, 16, 8, 4}));
        EXPECT_EQ(read_file(dir_ / "a.zip"), "ok");
    }

    const std::string locations[] = {
        "http://127.0.0.1/a\x7f/b.zip",               // the referer would carry the DEL
        "http://127.0.0.1/a\rX-Injected: yes/b.zip",  // the target and the referer
        "http://127.0.0.1\r:81/b.zip",                // the Host line
        "b\rX-Injected: yes.zip",                     // a relative target
        "b\x7f.zip",
        "b\x01.zip",
    };
    for (const std::string& location : locations) {
        SCOPED_TRACE(location);
        Recorder::get().reset();
        ScriptServer server;
        std::string at = location;
        if (at.starts_with("http://127.0.0.1/")) {
            at.insert(16, ":" + std::to_string(server.port()));
        }
        server.add(Step{.head = "HTTP/1.1 302 Found\r\nLocation: " + at + "\r\n\r\n"});
        Download d;
        run(d, param(server.base() + "/soft/a.zip"));
        EXPECT_EQ(Recorder::get().codes(), (V{5, 9, 4}));
        EXPECT_EQ(server.connections(), 1);
    }
}

TEST_F(DownloadTest, AbsoluteRedirectReplacesHostTargetAndReferer) {
    ScriptServer target;
    ScriptServer first;
    const std::string there = "127.0.0.1:" + std::to_string(target.port());
    first.add(
        Step{.head = "HTTP/1.1 302 Found\r\nLocation: http://" + there + "/new/dir/c.zip\r\n\r\n"});
    target.add(
        Step{.expect = test::expected_get(there, "/new/dir/c.zip", "http://" + there + "/new/dir"),
             .head = ScriptServer::ok_head(2),
             .body = "ok"});
    Download d;
    run(d, param(first.base() + "/soft/a.zip"));
    EXPECT_EQ(target.mismatches(), std::vector<std::string>{});
    EXPECT_EQ(read_file(dir_ / "a.zip"), "ok");
}

// What goes out after a redirect: a fragment stays with us, a query goes along, and a query
// alone asks for the same path again.
TEST_F(DownloadTest, RedirectTargetsKeepTheQueryAndDropTheFragment) {
    struct Case {
        std::string location;  // "@" stands for the server's host and port
        std::string target;
        std::string referer;  // empty: the one of the first request
    };
    const Case cases[] = {
        {"b.zip#part", "/soft/b.zip", ""},
        {"b.zip?v=2#part", "/soft/b.zip?v=2", ""},
        {"/root/c.zip#x/y", "/root/c.zip", ""},
        {"?v=2", "/soft/a.zip?v=2", ""},
        {"http://@/dir/c.zip?v=2#x/y", "/dir/c.zip?v=2", "http://@/dir"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.location);
        Recorder::get().reset();
        fs::remove(dir_ / "a.zip");
        ScriptServer server;
        const std::string host = "127.0.0.1:" + std::to_string(server.port());
        auto at_host = [&](std::string text) {
            if (const std::size_t at = text.find('@'); at != std::string::npos) {
                text.replace(at, 1, host);
            }
            return text;
        };
        const std::string referer =
            c.referer.empty() ? server.base() + "/soft" : at_host(c.referer);
        server.add(
            Step{.head = "HTTP/1.1 302 Found\r\nLocation: " + at_host(c.location) + "\r\n\r\n"});
        server.add(Step{.expect = test::expected_get(host, c.target, referer),
                        .head = ScriptServer::ok_head(2),
                        .body = "ok"});
        Download d;
        run(d, param(server.base() + "/soft/a.zip"));
        EXPECT_EQ(server.mismatches(), std::vector<std::string>{});
        EXPECT_EQ(Recorder::get().codes(), (V{5, 6, 3, 16, 8, 4}));
        EXPECT_EQ(read_file(dir_ / "a.zip"), "ok");
    }
}

// A redirect's body is never read, so how it is framed does not matter; the file's body must
// come as it is.
TEST_F(DownloadTest, RedirectsInChunksAreFollowed) {
    for (const char* status : {"301 Moved Permanently", "302 Found"}) {
        SCOPED_TRACE(status);
        Recorder::get().reset();
        fs::remove(dir_ / "a.zip");
        ScriptServer server;
        server.add(Step{.head = std::string("HTTP/1.1 ") + status +
                                "\r\nLocation: b.zip\r\nTransfer-Encoding: chunked\r\n\r\n",
                        .body = "5\r\nmoved\r\n0\r\n\r\n"});
        server.add(Step{.head = ScriptServer::ok_head(2), .body = "ok"});
        Download d;
        run(d, param(server.base() + "/soft/a.zip"));
        EXPECT_EQ(Recorder::get().codes(), (V{5, 6, 3, 16, 8, 4}));
        EXPECT_EQ(server.connections(), 2);
        EXPECT_EQ(read_file(dir_ / "a.zip"), "ok");
    }
}

TEST_F(DownloadTest, RedirectsStopAfterTwentyInARow) {
    ScriptServer server;
    const char* statuses[] = {"301 Moved", "302 Found", "303 See Other", "307 Temporary Redirect",
                              "308 Permanent Redirect"};
    for (int i = 0; i < 21; ++i) {  // a 22nd request would be beyond the script
        server.add(Step{.head = std::string("HTTP/1.1 ") + statuses[i % 5] +
                                "\r\nLocation: a.zip\r\n\r\n"});
    }
    Download d;
    run(d, param(server.base() + "/soft/a.zip"));
    EXPECT_EQ(Recorder::get().codes(), (V{5, 9, 4}));
    EXPECT_EQ(server.connections(), 21);
}

// Every redirect status leads on with a GET without a body, as 301 and 302 always did: 303 asks
// for it, 307 and 308 keep the method, which is GET. Across hosts as a CDN's chain of signed
// addresses does.
TEST_F(DownloadTest, EachRedirectStatusIsFollowedWithAGet) {
    for (const char* status : {"301 Moved Permanently", "302 Found", "303 See Other",
                               "307 Temporary Redirect", "308 Permanent Redirect"}) {
        SCOPED_TRACE(status);
        Recorder::get().reset();
        fs::remove(dir_ / "a.zip");
        ScriptServer origin;
        ScriptServer edge;
        ScriptServer store;
        const std::string at_origin = "127.0.0.1:" + std::to_string(origin.port());
        const std::string at_edge = "127.0.0.1:" + std::to_string(edge.port());
        const std::string at_store = "127.0.0.1:" + std::to_string(store.port());
        origin.add(
            Step{.expect = test::expected_get(at_origin, "/soft/a.zip", origin.base() + "/soft"),
                 .head = std::string("HTTP/1.1 ") + status + "\r\nLocation: http://" + at_edge +
                         "/e/a.zip\r\nContent-Length: 5\r\n\r\n",
                 .body = "moved"});
        edge.add(Step{.expect = test::expected_get(at_edge, "/e/a.zip", "http://" + at_edge + "/e"),
                      .head = std::string("HTTP/1.1 ") + status + "\r\nLocation: http://" +
                              at_store + "/s/a.zip\r\n\r\n"});
        store.add(
            Step{.expect = test::expected_get(at_store, "/s/a.zip", "http://" + at_store + "/s"),
                 .head = ScriptServer::ok_head(2),
                 .body = "ok"});
        Download d;
        run(d, param(origin.base() + "/soft/a.zip"));
        EXPECT_EQ(origin.mismatches(), std::vector<std::string>{});
        EXPECT_EQ(edge.mismatches(), std::vector<std::string>{});
        EXPECT_EQ(store.mismatches(), std::vector<std::string>{});
        EXPECT_EQ(Recorder::get().codes(), (V{5, 6, 3, 16, 8, 4}));
        EXPECT_EQ(read_file(dir_ / "a.zip"), "ok");
    }
}

TEST_F(DownloadTest, DropHalfWayResumesWithARangeRequest) {
    ScriptServer server;
    const std::string body = random_bytes(50000);
    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    const std::string referer = server.base() + "/soft";
    server.add(
        Step{.head = ScriptServer::ok_head(body.size()), .body = body, .close_after = 25000});
    server.add(
        Step{.expect = test::expected_get(host, "/soft/a.zip", referer, "Range: bytes=25000-\r\n"),
             .head = "HTTP/1.1 206 Partial Content\r\nContent-Length: 25000\r\n"
                     "Content-Range: bytes 25000-49999/50000\r\n\r\n",
             .body = body.substr(25000)});
    Download d;
    run(d, param(server.base() + "/soft/a.zip"));
    EXPECT_EQ(server.mismatches(), std::vector<std::string>{});
    EXPECT_EQ(Recorder::get().codes(), (V{5, 6, 3, 16, 8, 4}));
    EXPECT_EQ(Recorder::get().bytes_at_end(), 50000);
    EXPECT_EQ(read_file(dir_ / "a.zip"), body);
}

// The run log sums each connection up: what was asked, what came back, why an attempt failed
// and what it brought; a redirect's cookie is named, its value never written.
TEST_F(DownloadTest, TheRunLogTellsEachRequestAnswerRetryAndTransfer) {
    ScriptServer server;
    const std::string body = random_bytes(50000);
    server.add(Step{.head = "HTTP/1.1 302 Found\r\nLocation: b.zip\r\n"
                            "Set-Cookie: sid=s3cr3t-value; Path=/\r\n\r\n"});
    server.add(Step{.head = ScriptServer::ok_head(body.size(), "ETag: \"v1\"\r\n"),
                    .body = body,
                    .close_after = 20000});
    server.add(Step{.head = "HTTP/1.1 206 Partial Content\r\nContent-Length: 30000\r\n"
                            "Content-Range: bytes 20000-49999/50000\r\n\r\n",
                    .body = body.substr(20000)});
    Download d;
    {
        const test::CaseLog log(dir_);
        run(d, param(server.base() + "/soft/a.zip"));
        const std::string host = test::literally("127.0.0.1:" + std::to_string(server.port()));
        log.expect_in_order({
            "request: GET /soft/a\\.zip HTTP/1\\.1 to " + host,
            "answer: HTTP/1\\.1 302 Found; Location: b\\.zip; Set-Cookie: \\(a cookie, its value "
            "is "
            "not logged\\)",
            "request: GET /soft/b\\.zip HTTP/1\\.1 to " + host,
            "answer: HTTP/1\\.1 200 OK; Content-Length: 50000",
            "continuations ask for this version of the file: ETag \"v1\"",
            "received 20000 bytes of the body; 20000 of 50000 stored",
            "attempt at " + host +
                ": the connection broke: network error: closed before the end of the body; "
                "retry 1 of 999 in [4-6][0-9]{3} ms",
            "request: GET /soft/b\\.zip HTTP/1\\.1 to " + host +
                ", Range: bytes=20000-, If-Range: \"v1\"",
            "answer: HTTP/1\\.1 206 Partial Content; Content-Length: 30000; Content-Range: bytes "
            "20000-49999/50000",
            "received 30000 bytes of the body; 50000 of 50000 stored",
            "the connection completed the file",
        });
        EXPECT_EQ(log.text().find("s3cr3t"), std::string::npos) << log.text();
    }
    EXPECT_EQ(read_file(dir_ / "a.zip"), body);
}

TEST_F(DownloadTest, StalledAndSilentServersAreRetriedAfterTheReceiveTimeout) {
    ScriptServer server;
    const std::string body = random_bytes(30000);
    server.add(Step{.silent = true});
    server.add(Step{.head = ScriptServer::ok_head(body.size()),
                    .body = body,
                    .close_after = 12345,
                    .stall = true});
    server.serve_file(body);
    TaskParam p = param(server.base() + "/soft/a.zip");
    p.receiveTimeout = 200;
    Download d;
    const auto started = std::chrono::steady_clock::now();
    run(d, p);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(400));
    EXPECT_EQ(Recorder::get().codes(), (V{5, 6, 3, 16, 8, 4}));
    EXPECT_EQ(read_file(dir_ / "a.zip"), body);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].find("Range"), std::string::npos);
    EXPECT_NE(requests[2].find("Range: bytes=12345-\r\n"), std::string::npos);
}

TEST_F(DownloadTest, ContinuationsThatTheServerRefusesFailAtOnce) {
    const std::string body = random_bytes(20000);
    struct Case {
        const char* name;
        std::string head;
    };
    const Case cases[] = {
        {"416", "HTTP/1.1 416 Range Not Satisfiable\r\n\r\n"},
        {"416 with the file's size",
         "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */20000\r\n\r\n"},
        {"redirect", "HTTP/1.1 302 Found\r\nLocation: b.zip\r\n\r\n"},
        {"307", "HTTP/1.1 307 Temporary Redirect\r\nLocation: b.zip\r\n\r\n"},
        {"404", "HTTP/1.1 404 Not Found\r\n\r\n"},
        {"206 in chunks",
         "HTTP/1.1 206 Partial\r\nTransfer-Encoding: chunked\r\n"
         "Content-Range: bytes 5000-19999/20000\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder::get().reset();
        fs::remove(dir_ / "a.zip");
        ScriptServer server;
        server.add(
            Step{.head = ScriptServer::ok_head(body.size()), .body = body, .close_after = 5000});
        server.add(Step{.head = c.head, .body = body});
        Download d;
        run(d, param(server.base() + "/soft/a.zip"));
        EXPECT_EQ(Recorder::get().codes(), (V{5, 6, 3, 9, 4}));
        EXPECT_EQ(Recorder::get().events().rbegin()[1].first, 5000);
        EXPECT_EQ(Recorder::get().last().first, 20000);
        EXPECT_LT(Recorder::get().bytes_at_end(), 20000);
        // The file keeps its length and what arrived; the rest stays zero.
        const std::string got = read_file(dir_ / "a.zip");
        ASSERT_EQ(got.size(), 20000u);
        EXPECT_EQ(got.substr(0, 5000), body.substr(0, 5000));
        EXPECT_EQ(got.substr(5000), std::string(15000, '\0'));
    }
}

// A refused continuation is told as it came, with the size that its answer gives.
TEST_F(DownloadTest, TheRunLogTellsARefusedContinuationsAnswer) {
    ScriptServer server;
    const std::string body = random_bytes(20000);
    server.add(Step{.head = ScriptServer::ok_head(body.size()), .body = body, .close_after = 5000});
    server.add(Step{.head = "HTTP/1.1 416 Range Not Satisfiable\r\n"
                            "Content-Range: bytes */4000\r\n\r\n"});
    Download d;
    const test::CaseLog log(dir_);
    run(d, param(server.base() + "/soft/a.zip"));
    EXPECT_EQ(Recorder::get().codes(), (V{5, 6, 3, 9, 4}));
    log.expect_in_order({
        "the answer names no version of the file: a continuation can't tell a replaced file",
        "answer: HTTP/1\\.1 416 Range Not Satisfiable; Content-Range: bytes \\*/4000",
        "the connection failed: the server's answer is refused: protocol error: continuation "
        "answered 416",
    });
}

// A 200 to a Range request is a whole file from its first byte: the server ignores ranges, or
// the file changed and our If-Range did not match. It is written into the same file from the
// start, the count of what it rewrites taken back first; a new length becomes the file's (a
// second size event tells it). A 200 without a length can't be written, and is retried.
TEST_F(DownloadTest, ContinuationAnsweredWith200) {
    const std::string body = random_bytes(20000);
    const std::string longer = random_bytes(30000, 8);
    const std::string shorter = random_bytes(15000, 9);
    struct Case {
        const char* name;
        std::vector<Step> after_drop;  // then the server answers Range requests with 206
        const std::string* file;       // what the file ends as
        std::vector<std::string> ranges;
        std::vector<std::int32_t> sizes;  // the size events
    };
    const Case cases[] = {
        {"the whole file",
         {Step{.head = ScriptServer::ok_head(20000), .body = body}},
         &body,
         {"bytes=5000-"},
         {20000}},
        {"the whole file, cut off again",
         {Step{.head = ScriptServer::ok_head(20000), .body = body, .close_after = 12000}},
         &body,
         {"bytes=5000-", "bytes=12000-"},
         {20000}},
        {"no length",
         {Step{.head = "HTTP/1.1 200 OK\r\n\r\n", .body = body}},
         &body,
         {"bytes=5000-", "bytes=5000-"},
         {20000}},
        {"a longer file",
         {Step{.head = ScriptServer::ok_head(30000), .body = longer, .close_after = 25000}},
         &longer,
         {"bytes=5000-", "bytes=25000-"},
         {20000, 30000}},
        {"a shorter file",
         {Step{.head = ScriptServer::ok_head(15000), .body = shorter}},
         &shorter,
         {"bytes=5000-"},
         {20000, 15000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(dir_ / "a.zip");
        ScriptServer server;
        server.add(
            Step{.head = ScriptServer::ok_head(body.size()), .body = body, .close_after = 5000});
        for (const Step& step : c.after_drop) {
            server.add(step);
        }
        // The Range requests that the scripted answers leave get the file's 206.
        if (c.ranges.size() > c.after_drop.size()) {
            server.serve_file(*c.file);
        }
        Download d;
        Recorder::get().reset();
        std::int32_t most = 0;
        {
            const test::MostBytesSeen seen(d);
            run(d, param(server.base() + "/soft/a.zip"));
            most = seen.most();
        }
        EXPECT_EQ(Recorder::get().firsts_of(kEventSize), c.sizes);
        EXPECT_EQ(Recorder::get().codes_without(kEventSize), (V{5, 6, 16, 8, 4}));
        const auto size = static_cast<std::int32_t>(c.file->size());
        EXPECT_EQ(Recorder::get().bytes_at_end(), size);
        EXPECT_EQ(Recorder::get().last().first, size);
        EXPECT_LE(most, std::max<std::int32_t>(size, 20000));  // never more than held
        EXPECT_TRUE(read_file(dir_ / "a.zip") == *c.file);
        std::vector<std::string> ranges;
        for (const std::string& r : server.requests()) {
            const std::size_t at = r.find("Range: ");
            if (at != std::string::npos) {
                ranges.push_back(r.substr(at + 7, r.find("\r\n", at) - at - 7));
            }
        }
        EXPECT_EQ(ranges, c.ranges);
    }
}

// A peer that sends urgent bytes and nothing else is a silent peer: the read times out and the
// connection is retried, like any other.
TEST_F(DownloadTest, UrgentBytesAloneAreSilenceAndRetriedAfterTheReceiveTimeout) {
    for (int every_ms : {0, 100}) {
        SCOPED_TRACE(every_ms);
        Recorder::get().reset();
        fs::remove(dir_ / "a.zip");
        ScriptServer server;
        const std::string body = random_bytes(30000);
        server.add(Step{.urgent = true, .urgent_every_ms = every_ms});
        server.serve_file(body);
        TaskParam p = param(server.base() + "/soft/a.zip");
        p.receiveTimeout = 300;
        Download d;
        const auto started = Clock::now();
        test::run_task(d, p, std::chrono::seconds(10));
        EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(300));
        EXPECT_EQ(Recorder::get().codes(), (V{5, 6, 3, 16, 8, 4}));
        EXPECT_EQ(server.connections(), 2);
        EXPECT_TRUE(read_file(dir_ / "a.zip") == body);
    }
}

// Times of the service's retry notices, which come once before each wait.
struct RetryNotices {
    static RetryNotices& get() {
        static RetryNotices n;
        return n;
    }
    static void handler(std::uintptr_t, const char*, const char* text, std::int32_t,
                        std::uintptr_t) {
        RetryNotices& n = get();
        std::lock_guard lock(n.mutex);
        if (std::string_view(text).starts_with("等待")) {
            n.times.push_back(Clock::now());
        }
    }
    std::vector<Clock::time_point> seen() {
        std::lock_guard lock(mutex);
        return times;
    }
    std::mutex mutex;
    std::vector<Clock::time_point> times;
};

// A listener whose accept queue is full never completes the handshake: each attempt waits its
// connectTimeout, then the connection is retried.
TEST_F(DownloadTest, ConnectThatNeverCompletesTimesOutAndIsRetried) {
    test::FullListener listener;
    ASSERT_TRUE(listener.full());
    TaskParam p = param("http://127.0.0.1:" + std::to_string(listener.port()) + "/a.zip");
    p.connectTimeout = 300;
    p.messageHandler = &RetryNotices::handler;
    Download d;
    const auto started = Clock::now();
    ASSERT_TRUE(add_task(d, p));
    const auto until = started + std::chrono::seconds(10);
    while (RetryNotices::get().seen().size() < 3 && Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    tear_down(d);
    ASSERT_TRUE(test::wait_workers());
    const auto notices = RetryNotices::get().seen();
    ASSERT_GE(notices.size(), 3u);
    // Each notice follows a whole time-out (plus the 20 ms wait); the worker hands them on
    // within about 100 ms.
    EXPECT_GE(notices[0] - started, std::chrono::milliseconds(300));
    EXPECT_GE(notices[2] - started, std::chrono::milliseconds(3 * 300 + 2 * 20));
    EXPECT_LT(notices[2] - started, std::chrono::milliseconds(3 * 300 + 2 * 20 + 1500));
    EXPECT_EQ(Recorder::get().codes(), (V{5}));
    EXPECT_FALSE(fs::exists(dir_ / "a.zip"));
}

TEST_F(DownloadTest, RetriesAreCountedAcrossTheConnectionsLife) {
    ScriptServer server;  // accepts, reads and closes: a retry every time
    for (int i = 0; i < 1000; ++i) {
        server.add(Step{});
    }
    testing::set_retry_wait_ms(0);
    Download d;
    // A thousand connections take a while under Wine on a loaded machine.
    test::run_task(d, param(server.base() + "/soft/a.zip"), std::chrono::minutes(3));
    EXPECT_EQ(bytes_done(d), 0);
    EXPECT_EQ(Recorder::get().codes(), (V{5, 9, 4}));
    EXPECT_EQ(server.connections(), 1000);  // the first attempt and 999 retries
}

TEST_F(DownloadTest, UnreachableServerIsRetriedAndEndsWithoutASize) {
    const std::uint16_t port = test::unused_port();
    testing::set_retry_wait_ms(0);
    Download d;
    run(d, param("http://127.0.0.1:" + std::to_string(port) + "/a.zip"));
    EXPECT_EQ(Recorder::get().codes(), (V{5, 9, 4}));
    EXPECT_EQ(Recorder::get().last().first, 0);
}

TEST_F(DownloadTest, FolderTargetTakesTheNameFromTheAnswer) {
    struct Case {
        const char* name;
        std::string extra;
        const char* file;
    };
    const Case cases[] = {
        {"disposition", "Content-Disposition: attachment; filename=\"pkg.zip\"\r\n", "pkg.zip"},
        {"unsafe disposition", "Content-Disposition: attachment; filename=..\\..\\x.exe\r\n",
         "a.zip"},
        {"Chinese disposition", "Content-Disposition: attachment; filename=\"更新包.zip\"\r\n",
         "更新包.zip"},
        // GBK bytes, not UTF-8: Windows would write a name of its own choosing.
        {"disposition not in UTF-8",
         "Content-Disposition: attachment; filename=\"\xb8\xfc\xd0\xc2.zip\"\r\n", "a.zip"},
        {"bare CR in the disposition", "Content-Disposition: attachment; filename=\"b\rc.zip\"\r\n",
         "a.zip"},
        {"target", "", "a.zip"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder::get().reset();
        ScriptServer server;
        server.add(Step{.head = ScriptServer::ok_head(4, c.extra), .body = "data"});
        TaskParam p = param(server.base() + "/soft/a.zip?v=1");
        p.localPath = dir_.string() + "/";
        Download d;
        run(d, p);
        EXPECT_EQ(read_file(dir_ / utf8_path(c.file)), "data");
        fs::remove(dir_ / utf8_path(c.file));
        EXPECT_TRUE(fs::is_empty(dir_));
    }
}

// Windows takes paths in UTF-16 units, up to 259 of them: a Chinese character is one, however
// many bytes it has in UTF-8. The record's path, a name from the answer and a renamed name are
// measured the same way.
TEST_F(DownloadTest, PathsAreMeasuredAsWindowsMeasuresThem) {
    const std::string han = "视";  // 3 bytes, 1 unit
    const std::size_t base = path_units(utf8(dir_)) + 1;
    // Folders of Chinese names below dir_, so that dir_/folders/ is `units` long; no folder name
    // passes the 255 bytes a POSIX file system allows.
    auto folders = [&](std::size_t units) {
        std::string rel;
        std::size_t in_name = 0;
        while (base + path_units(rel) + 1 < units) {
            if (in_name == 80 && base + path_units(rel) + 3 <= units) {
                rel += "/";
                in_name = 0;
            } else {
                rel += han;
                ++in_name;
            }
        }
        fs::create_directories(dir_ / utf8_path(rel));
        return utf8(dir_) + "/" + rel + "/";
    };
    ASSERT_LT(base, 100u);
    ScriptServer server;
    server.serve_file("data", "Content-Disposition: attachment; filename=\"" + han + ".zip\"\r\n");

    // The record's own path: 259 units (far more bytes) is taken, 260 is not.
    const std::string at_limit = folders(259 - 5) + "a.zip";
    ASSERT_EQ(path_units(at_limit), 259u);
    ASSERT_GT(at_limit.size(), 500u);
    Download d;
    TaskParam p = param(server.base() + "/a.zip");
    p.localPath = at_limit;
    Recorder::get().reset();
    run(d, p);
    EXPECT_EQ(Recorder::get().codes(), (V{5, 6, 3, 16, 8, 4}));
    EXPECT_EQ(read_file(utf8_path(at_limit)), "data");
    p.localPath = folders(260 - 5) + "a.zip";
    ASSERT_EQ(path_units(p.localPath), 260u);
    EXPECT_FALSE(add_task(d, p));

    // A folder target with the answer's name (视.zip, 5 units): it fits exactly, or fails the
    // connection when the path would pass the limit.
    for (std::size_t total : {259u, 260u}) {
        SCOPED_TRACE(total);
        Recorder::get().reset();
        p.localPath = folders(total - 5);
        ASSERT_TRUE(names_folder(p.localPath));
        run(d, p);
        if (total == 259) {
            EXPECT_EQ(Recorder::get().codes(), (V{5, 6, 3, 16, 8, 4}));
            EXPECT_EQ(read_file(utf8_path(p.localPath + han + ".zip")), "data");
        } else {
            EXPECT_EQ(Recorder::get().codes(), (V{5, 9, 4}));
        }
    }

    // Automatic renaming: a(1).zip is taken when it fits in 259 units, and only then.
    for (std::size_t total : {259u, 260u}) {
        SCOPED_TRACE(total);
        const std::string folder = folders(total - 8);
        p.localPath = folder + "a.zip";
        std::ofstream(utf8_path(p.localPath)) << "old";
        Recorder::get().reset();
        run(d, p);
        ASSERT_EQ(path_units(folder + "a(1).zip"), total);
        // The same-name event comes on the connection thread, maybe before event 5.
        std::vector<std::int32_t> codes = Recorder::get().codes();
        EXPECT_EQ(std::erase(codes, kEventSameName), 1u);
        if (total == 259) {
            EXPECT_EQ(codes, (V{5, 6, 3, 16, 8, 4}));
            EXPECT_EQ(read_file(utf8_path(folder + "a(1).zip")), "data");
        } else {
            EXPECT_EQ(codes, (V{5, 9, 4}));
        }
    }
}

TEST_F(DownloadTest, SameNameRenamesOrGivesUp) {
    struct Case {
        const char* name;
        std::vector<const char*> present;
        std::int32_t result;
        const char* written;  // nullptr: the connection fails
    };
    const Case cases[] = {
        {"a(1)", {"a.zip"}, 0, "a(1).zip"},
        {"a(2)", {"a.zip", "a(1).zip"}, 0, "a(2).zip"},
        {"give up", {"a.zip"}, 1, nullptr},
        {"other result", {"a.zip"}, 7, nullptr},
        {"handler's own name", {"a.zip"}, 2, nullptr},  // it left the name as it was
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& e : fs::directory_iterator(dir_)) {
            fs::remove(e.path());
        }
        for (const char* f : c.present) {
            std::ofstream(dir_ / f) << "old";
        }
        Recorder::get().reset(c.result);
        ScriptServer server;
        server.add(Step{.head = ScriptServer::ok_head(3), .body = "new"});
        Download d;
        // The task's target as its handlers see it: only the end-of-task handler gets it.
        std::mutex targets_mutex;
        std::map<std::int32_t, std::optional<std::string>> targets;
        Recorder::get().hook([&](std::int32_t code) {
            std::optional<std::string> target = target_path(d);
            std::lock_guard lock(targets_mutex);
            targets.emplace(code, std::move(target));
        });
        run(d, param(server.base() + "/a.zip"));
        Recorder::get().hook(nullptr);
        EXPECT_EQ(target_path(d), std::nullopt) << "no task";
        EXPECT_EQ(targets[kEventSameName], std::nullopt) << "on the connection thread";
        EXPECT_EQ(targets[kEventConnectionStart], std::nullopt) << "before the end of the task";
        EXPECT_EQ(targets[kEventEndOfTask], (dir_ / (c.written ? c.written : "a.zip")).string());
        // The same-name event runs on the connection thread and may come before the worker
        // has delivered the connection-start event.
        auto events = Recorder::get().events();
        ASSERT_GE(events.size(), 3u);
        if (events[0].code == kEventSameName) {
            std::swap(events[0], events[1]);
        }
        EXPECT_EQ(events[0].code, kEventConnectionStart);
        EXPECT_EQ(events[1].code, kEventSameName);
        EXPECT_EQ(events[1].first, 3);   // size of the file that is there
        EXPECT_EQ(events[1].second, 3);  // announced size
        EXPECT_NE(events[1].thread, events[0].thread);
        EXPECT_EQ(events[1].connection, events[0].connection);
        const std::vector<std::int32_t> codes = Recorder::collapse_data(events);
        for (const char* f : c.present) {
            EXPECT_EQ(read_file(dir_ / f), "old");
        }
        if (c.written != nullptr) {
            EXPECT_EQ(codes, (V{5, 18, 6, 3, 16, 8, 4}));
            EXPECT_EQ(read_file(dir_ / c.written), "new");
        } else {
            EXPECT_EQ(codes, (V{5, 18, 9, 4}));
        }
    }
}

#ifndef _WIN32  // the Wine suite holds the file open without sharing instead
TEST_F(DownloadTest, TargetThatExistsButCannotBeReadFailsTheCreation) {
    fs::create_symlink(dir_ / "nowhere", dir_ / "a.zip");  // can't be opened, but is there
    ScriptServer server;
    server.add(Step{.head = ScriptServer::ok_head(3), .body = "new"});
    Download d;
    run(d, param(server.base() + "/a.zip"));
    EXPECT_EQ(Recorder::get().codes(), (V{5, 9, 4}));
    EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
}

#endif

TEST_F(DownloadTest, ProxyGetsTheWholeAddress) {
    ScriptServer proxy;
    proxy.add(Step{.expect = "GET http://files.invalid:81/soft/a%20b.zip HTTP/1.1\r\n"
                             "Host: files.invalid:81\r\n"
                             "User-Agent: Mozilla/4.0 (compatible; MSIE 5.00; Windows 98)\r\n"
                             "Proxy-Connection: Keep-Alive\r\n\r\n\r\n",
                   .head = ScriptServer::ok_head(6),
                   .body = "proxy!"});
    TaskParam p = param("http://files.invalid:81/soft/a b.zip");
    p.proxy = "127.0.0.1:" + std::to_string(proxy.port());
    Download d;
    run(d, p);
    EXPECT_EQ(proxy.mismatches(), std::vector<std::string>{});
    EXPECT_EQ(read_file(dir_ / "a.zip"), "proxy!");
}

// Through a proxy an https address asks for a tunnel first, with the port always named. Only a
// 2xx opens it: any other answer (a 407 asks for credentials we do not have) fails the
// connection at once, before any TLS; so do bytes behind the 2xx, since the server speaks only
// after our hello. A proxy that closes without an answer is retried like any drop.
TEST_F(DownloadTest, ProxyTunnelForHttpsOpensOnlyOnA2xx) {
    const std::string ua = "User-Agent: Mozilla/4.0 (compatible; MSIE 5.00; Windows 98)\r\n";
    struct Case {
        const char* name;
        std::string url;
        std::string authority;
        std::vector<Step> answers;
        std::string reason;
    };
    const std::string refused =
        "HTTP/1.1 407 Proxy Authentication Required\r\n"
        "Proxy-Authenticate: Basic realm=\"proxy\"\r\n"
        "Content-Length: 0\r\n\r\n";
    const Case cases[] = {
        {"407",
         "https://files.invalid:8443/a.zip",
         "files.invalid:8443",
         {Step{.head = refused}},
         "proxy answered 407 to CONNECT files.invalid:8443"},
        {"407 to the default port",
         "https://files.invalid/a.zip",
         "files.invalid:443",
         {Step{.head = refused}},
         "proxy answered 407"},
        {"an address",
         "https://[::1]/a.zip",
         "[::1]:443",
         {Step{.head = "HTTP/1.1 403 Forbidden\r\n\r\n"}},
         "proxy answered 403"},
        {"502",
         "https://files.invalid/a.zip",
         "files.invalid:443",
         {Step{.head = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n"}},
         "proxy answered 502"},
        {"a redirect",
         "https://files.invalid/a.zip",
         "files.invalid:443",
         {Step{.head = "HTTP/1.1 302 Found\r\nLocation: http://elsewhere/\r\n\r\n"}},
         "proxy answered 302"},
        {"bytes behind the 200",
         "https://files.invalid/a.zip",
         "files.invalid:443",
         {Step{.head = "HTTP/1.1 200 Connection established\r\n\r\nHTTP/1.1 200 OK\r\n"}},
         "bytes after its answer"},
        {"closed, then 407",
         "https://files.invalid/a.zip",
         "files.invalid:443",
         {Step{}, Step{.head = refused}},
         "proxy answered 407"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder::get().reset();
        test::Messages::get().reset();
        ScriptServer proxy;
        const std::string connect =
            "CONNECT " + c.authority + " HTTP/1.1\r\nHost: " + c.authority + "\r\n" + ua + "\r\n";
        for (Step step : c.answers) {
            step.expect = connect;
            proxy.add(step);
        }
        TaskParam p = param(c.url);
        p.proxy = "127.0.0.1:" + std::to_string(proxy.port());
        p.messageHandler = &test::Messages::handler;
        Download d;
        run(d, p);
        EXPECT_EQ(proxy.mismatches(), std::vector<std::string>{});
        EXPECT_EQ(Recorder::get().codes(), (V{5, 9, 4}));
        EXPECT_EQ(proxy.connections(), static_cast<int>(c.answers.size()));
        EXPECT_EQ(test::Messages::get().at(2).size(), c.answers.size() - 1);
        const auto failed = test::Messages::get().at(3);
        ASSERT_EQ(failed.size(), 1u);
        EXPECT_NE(failed[0].find(c.reason), std::string::npos) << failed[0];
        EXPECT_FALSE(fs::exists(dir_ / "a.zip"));
    }
}

TEST_F(DownloadTest, RefererComesFromTheRecordWhenGiven) {
    ScriptServer server;
    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    server.add(Step{.expect = test::expected_get(host, "/a.zip", ""),
                    .head = ScriptServer::ok_head(1),
                    .body = "1"});
    TaskParam p = param(server.base() + "/a.zip");
    p.referer = "\r\n";  // an empty text gives an empty value
    Download d;
    run(d, p);
    EXPECT_EQ(server.mismatches(), std::vector<std::string>{});
}

TEST_F(DownloadTest, AddTaskRefusesAndCopies) {
    Download d;
    for (const char* url :
         {"https://127.0.0.1", "http://127.0.0.1", "http:///a.zip", "telnet://h/a"}) {
        EXPECT_FALSE(add_task(d, param(url))) << url;
    }
    for (const char* pins : {"nope", "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=;"}) {
        TaskParam bad_pins = param("https://127.0.0.1/a.zip");
        bad_pins.tlsPins = pins;
        EXPECT_FALSE(add_task(d, bad_pins)) << pins;
    }
    TaskParam long_path = param("http://127.0.0.1/a.zip");
    long_path.localPath = std::string(260, 'a');
    EXPECT_FALSE(add_task(d, long_path));
    EXPECT_EQ(bytes_done(d), 0);
    tear_down(d);  // nothing to tear down: no event

    ScriptServer server;
    server.add(Step{.head = ScriptServer::ok_head(4), .body = "data", .delay_ms = 300});
    auto p = std::make_unique<TaskParam>(param(server.base() + "/a.zip"));
    p->flags = 1;  // the default flags start a download all the same
    Recorder::get().watch(&d);
    ASSERT_TRUE(add_task(d, *p));
    p.reset();  // the task has its own copy
    EXPECT_FALSE(add_task(d, param(server.base() + "/a.zip")));
    ASSERT_TRUE(Recorder::get().wait_end());
    ASSERT_TRUE(test::wait_workers());
    EXPECT_EQ(Recorder::get().codes(), (V{5, 6, 3, 16, 8, 4}));
    EXPECT_EQ(read_file(dir_ / "a.zip"), "data");
    // After the end the object takes a new task.
    Recorder::get().reset();
    server.add(Step{.head = "HTTP/1.1 404 Not Found\r\n\r\n"});
    run(d, param(server.base() + "/b.zip"));
    EXPECT_EQ(Recorder::get().codes(), (V{5, 9, 4}));
}

TEST_F(DownloadTest, OtherProtocolsAndUploadsStartNoTransfer) {
    Download d;
    for (const char* url : {"ftp://127.0.0.1/a.zip", "MMS://127.0.0.1/a", "rtsp://127.0.0.1/a"}) {
        SCOPED_TRACE(url);
        Recorder::get().reset();
        run(d, param(url));
        EXPECT_EQ(Recorder::get().codes(), (V{5, 9, 4}));
    }
    Recorder::get().reset();
    TaskParam upload = param("http://127.0.0.1:9/a.zip");
    upload.flags = 0x2000;
    run(d, upload);
    EXPECT_EQ(Recorder::get().codes(), (V{4}));
    EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(DownloadTest, TearDownDuringAStallReturnsInTimeAndRaisesNothingAfter) {
    ScriptServer server;
    const std::string body = random_bytes(40000);
    server.add(Step{.head = ScriptServer::ok_head(body.size()),
                    .body = body,
                    .close_after = 15000,
                    .stall = true});
    TaskParam p = param(server.base() + "/a.zip");
    p.stopWait = 500;
    p.receiveTimeout = 60000;
    Download d;
    Recorder::get().watch(&d);
    ASSERT_TRUE(add_task(d, p));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (bytes_done(d) < 15000 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(bytes_done(d), 15000);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));  // queue delivered
    const auto before = Recorder::get().events().size();
    const auto started = std::chrono::steady_clock::now();
    tear_down(d);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_LT(took, std::chrono::milliseconds(500 + 100));
    EXPECT_EQ(bytes_done(d), 0);
    ASSERT_TRUE(test::wait_workers());
    EXPECT_EQ(Recorder::get().events().size(), before);
    EXPECT_EQ(Recorder::get().codes(), (V{5, 6, 3, 16}));
    // The file keeps its full length and what arrived.
    const std::string got = read_file(dir_ / "a.zip");
    ASSERT_EQ(got.size(), body.size());
    EXPECT_EQ(got.substr(0, 15000), body.substr(0, 15000));
    // The object takes a new task after a tear-down.
    Recorder::get().reset();
    server.add(Step{.head = "HTTP/1.1 404 Not Found\r\n\r\n"});
    run(d, param(server.base() + "/b.zip"));
    EXPECT_EQ(Recorder::get().codes(), (V{5, 9, 4}));
}

TEST_F(DownloadTest, TearDownDuringTheRetryWaitEndsTheTask) {
    testing::set_retry_wait_ms(60000);
    const std::uint16_t port = test::unused_port();
    TaskParam p = param("http://127.0.0.1:" + std::to_string(port) + "/a.zip");
    Download d;
    ASSERT_TRUE(add_task(d, p));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto started = std::chrono::steady_clock::now();
    tear_down(d);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(200));
    EXPECT_TRUE(test::wait_workers(std::chrono::seconds(2)));
}

TEST_F(DownloadTest, ObjectGoingAwayTearsTheTaskDown) {
    ScriptServer server;
    server.add(Step{.silent = true});
    {
        Download d;
        ASSERT_TRUE(add_task(d, param(server.base() + "/a.zip")));
        std::this_thread::sleep_for(std::chrono::milliseconds(250));  // the worker looked
    }
    EXPECT_TRUE(test::wait_workers(std::chrono::seconds(2)));
    EXPECT_EQ(Recorder::get().codes(), (V{5}));
}

TEST_F(DownloadTest, SpeedLimitPacesTheReads) {
    ScriptServer server;
    const std::string body = random_bytes(9000);
    server.add(Step{.head = ScriptServer::ok_head(body.size()), .body = body});
    TaskParam p = param(server.base() + "/a.zip");
    p.speedLimit = 2000;  // about 4000 bytes come with the header, then reads of 2000 or less
    Download d;
    const auto started = std::chrono::steady_clock::now();
    run(d, p);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1900));

    for (const auto& e : Recorder::get().events()) {
        if (e.code == kEventData) {
            EXPECT_LE(e.first, 2000);
        }
    }
    EXPECT_EQ(read_file(dir_ / "a.zip"), body);
}

// Every countable platform call fails once in turn: the task still ends with its events, and
// a file that is complete is byte-exact.
TEST_F(DownloadTest, InjectedFaultsNeverCorruptTheFile) {
    const std::string body = random_bytes(70000);
    ScriptServer server;
    server.serve_file(body);
    unsigned n = 1;
    for (;; ++n) {
        SCOPED_TRACE(n);
        Recorder::get().reset();
        fs::remove(dir_ / "a.zip");
        Download d;
        unsigned seen = 0;
        {
            fault::Scope scope(n);
            run(d, param(server.base() + "/a.zip"));
            seen = fault::calls();
        }
        const auto codes = Recorder::get().codes();
        ASSERT_FALSE(codes.empty());
        EXPECT_EQ(codes.back(), kEventEndOfTask);
        if (codes.size() >= 2 && codes.rbegin()[1] == kEventConnectionDone) {
            EXPECT_EQ(read_file(dir_ / "a.zip"), body);
        }
        // The completion test passes only for a whole file: bytes that a failed write did not
        // store are no longer counted.
        const std::int32_t counted = Recorder::get().bytes_at_end();
        if (counted >= static_cast<std::int32_t>(body.size())) {
            EXPECT_EQ(counted, static_cast<std::int32_t>(body.size()));
            EXPECT_TRUE(read_file(dir_ / "a.zip") == body);
        }
        // Once the file exists, every failure (a write the disk refused as much as a broken
        // connection) is retried and the file completes; before, only the creation's own calls
        // end the task.
        if (std::find(codes.begin(), codes.end(), kEventSize) != codes.end()) {
            EXPECT_EQ(codes, (V{5, 6, 3, 16, 8, 4}));
            EXPECT_EQ(counted, static_cast<std::int32_t>(body.size()));
            EXPECT_TRUE(read_file(dir_ / "a.zip") == body);
        } else {
            EXPECT_EQ(codes, (V{5, 9, 4}));
        }
        if (seen < n) {
            break;  // the armed call was never reached: every call has had its turn
        }
        ASSERT_LT(n, 200u);
    }
    EXPECT_GT(n, 5u);
}

}  // namespace
}  // namespace zr::download

namespace zr::download {
namespace {

TEST_F(DownloadTest, TearDownDuringAFastTransferStopsIt) {
    ScriptServer server;
    const std::string body(64u << 20, 'z');
    server.add(Step{.head = ScriptServer::ok_head(256u << 20), .body = body});
    TaskParam p = param(server.base() + "/a.zip");
    p.stopWait = 1000;
    Download d;
    ASSERT_TRUE(add_task(d, p));
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (bytes_done(d) < (1 << 20) && Clock::now() < until) {
        std::this_thread::yield();
    }
    const auto started = Clock::now();
    tear_down(d);
    EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(1000));
    ASSERT_TRUE(test::wait_workers(std::chrono::seconds(5)));
    EXPECT_EQ(fs::file_size(dir_ / "a.zip"), 256u << 20);
}

}  // namespace
}  // namespace zr::download

namespace zr::download {
namespace {

// The installation runs inside the end-of-task handler and ends the program from there: the
// exit hook's tear-down must return at once and nothing may follow.
TEST_F(DownloadTest, TearDownWhileTheEndOfTaskIsHandledReturnsAtOnce) {
    ScriptServer server;
    server.add(Step{.head = ScriptServer::ok_head(4), .body = "data"});
    Download d;
    std::atomic<bool> in_end{false};
    std::atomic<bool> release{false};
    Recorder::get().hook([&](std::int32_t code) {
        if (code == kEventEndOfTask) {
            in_end = true;
            while (!release) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    });
    ASSERT_TRUE(add_task(d, param(server.base() + "/a.zip")));
    while (!in_end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const auto started = Clock::now();
    tear_down(d);
    EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(100));
    EXPECT_EQ(bytes_done(d), 0);
    release = true;
    ASSERT_TRUE(test::wait_workers());
    Recorder::get().hook(nullptr);
    EXPECT_EQ(Recorder::get().codes(), (V{5, 6, 3, 16, 8, 4}));
}

TEST_F(DownloadTest, TearDownFromInsideAHandlerEndsTheTaskQuietly) {
    ScriptServer server;
    const std::string body = random_bytes(30000);
    server.add(Step{.head = ScriptServer::ok_head(body.size()),
                    .body = body,
                    .close_after = 100,
                    .stall = true});
    Download d;
    std::atomic<Clock::duration> took{};
    Recorder::get().hook([&](std::int32_t code) {
        if (code == kEventSize) {
            const auto started = Clock::now();
            tear_down(d);
            took = Clock::now() - started;
        }
    });
    ASSERT_TRUE(add_task(d, param(server.base() + "/a.zip")));
    ASSERT_TRUE(test::wait_workers(std::chrono::seconds(5)));
    Recorder::get().hook(nullptr);
    EXPECT_EQ(Recorder::get().codes(), (V{5, 6, 3}));
    EXPECT_EQ(bytes_done(d), 0);
    // It never waits for the handler it was called from: that handler is waiting for it.
    EXPECT_LT(took.load(), std::chrono::milliseconds(500));
}

// A handler that the tear-down finds running, held until let go or for its time.
struct HeldHandler {
    std::atomic<bool> entered{false};
    std::atomic<bool> let_go{false};
    std::atomic<bool> returned{false};
    std::chrono::milliseconds hold{0};

    void run() {
        if (entered.exchange(true)) {
            return;  // only the first call is held
        }
        const auto until = Clock::now() + hold;
        while (!let_go && Clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        returned = true;
    }
};
HeldHandler* g_held = nullptr;

// The owner's state goes away after the tear-down, so a handler of an event or of a message
// that is running when it begins still gets to return; one that outlasts stopWait is left to
// itself when the wait is over.
TEST_F(DownloadTest, TearDownLetsARunningHandlerReturnWithinTheStopWait) {
    struct Row {
        const char* what;
        bool message;  // held in the message handler, else in the event handler
        int hold_ms;
        int stop_wait_ms;
        bool returns_first;
    };
    const Row rows[] = {
        {"an event handler that returns in time", false, 300, 3000, true},
        {"a message handler that returns in time", true, 300, 3000, true},
        {"an event handler that outlasts the wait", false, 60000, 300, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Recorder::get().reset();
        HeldHandler held;
        held.hold = std::chrono::milliseconds(row.hold_ms);
        g_held = &held;
        ScriptServer server;
        const std::uint16_t refusing = test::unused_port();
        TaskParam p;
        if (row.message) {
            // A refused connection says so to the message handler before its retry.
            p = param("http://127.0.0.1:" + std::to_string(refusing) + "/a.zip");
            p.messageHandler = [](std::uintptr_t, const char*, const char*, std::int32_t,
                                  std::uintptr_t) { g_held->run(); };
        } else {
            server.add(Step{.head = ScriptServer::ok_head(30000),
                            .body = random_bytes(30000),
                            .close_after = 100,
                            .stall = true});
            p = param(server.base() + "/a.zip");
            Recorder::get().hook([](std::int32_t code) {
                if (code == kEventSize) {
                    g_held->run();
                }
            });
        }
        p.stopWait = row.stop_wait_ms;
        Download d;
        ASSERT_TRUE(add_task(d, p));
        const auto until = Clock::now() + std::chrono::seconds(10);
        while (!held.entered && Clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_TRUE(held.entered);
        const auto started = Clock::now();
        tear_down(d);
        const auto took = Clock::now() - started;
        EXPECT_EQ(held.returned.load(), row.returns_first);
        EXPECT_EQ(bytes_done(d), 0);
        if (row.returns_first) {
            EXPECT_LT(took, std::chrono::milliseconds(row.stop_wait_ms));
        } else {
            EXPECT_GE(took, std::chrono::milliseconds(row.stop_wait_ms));
            EXPECT_LT(took, std::chrono::milliseconds(row.stop_wait_ms + 1000));
        }
        held.let_go = true;
        ASSERT_TRUE(test::wait_workers());
        Recorder::get().hook(nullptr);
        g_held = nullptr;
    }
}

}  // namespace
}  // namespace zr::download

namespace zr::download {
namespace {

const std::string kDate1 = "Sun, 06 Nov 1994 08:49:37 GMT";
const std::string kDate2 = "Mon, 07 Nov 1994 10:00:00 GMT";

std::string partial_head(std::size_t first, std::size_t last, std::size_t total,
                         const std::string& extra = {}) {
    return "HTTP/1.1 206 Partial Content\r\nContent-Length: " + std::to_string(last - first + 1) +
           "\r\nContent-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
           std::to_string(total) + "\r\n" + extra + "\r\n";
}

// A continuation asks for the version of the file it holds the start of: the first answer's
// strong ETag, else its Last-Modified; a weak tag is no version, and without one the
// continuation goes as it always did. A redirect's fields are never the file's. Directly and
// through a proxy, which gets the same lines.
TEST_F(DownloadTest, ContinuationsAskForTheVersionTheyHoldTheStartOf) {
    const std::string body = random_bytes(20000);
    struct Case {
        const char* name;
        std::string redirect;  // a head before the file's, or nothing
        std::string fields;    // of the file's answers
        std::string if_range;  // the line the continuation carries
    };
    const Case cases[] = {
        {"strong tag", "", "ETag: \"v1\"\r\nLast-Modified: " + kDate1 + "\r\n",
         "If-Range: \"v1\"\r\n"},
        {"weak tag and a date", "", "ETag: W/\"v1\"\r\nLast-Modified: " + kDate1 + "\r\n",
         "If-Range: " + kDate1 + "\r\n"},
        {"a date", "", "Last-Modified: " + kDate1 + "\r\n", "If-Range: " + kDate1 + "\r\n"},
        {"weak tag alone", "", "ETag: W/\"v1\"\r\n", ""},
        {"nothing", "", "", ""},
        {"a redirect's tag",
         "HTTP/1.1 302 Found\r\nLocation: a.zip\r\nETag: \"r\"\r\nLast-Modified: " + kDate1 +
             "\r\n\r\n",
         "", ""},
    };
    for (const bool through_proxy : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (through_proxy ? " through a proxy" : ""));
            Recorder::get().reset();
            fs::remove(dir_ / "a.zip");
            ScriptServer server;
            const std::string url = through_proxy ? "http://files.invalid:81/soft/a.zip"
                                                  : server.base() + "/soft/a.zip";
            auto expected = [&](const std::string& extra) {
                return through_proxy ? test::expected_proxy_get(url, "files.invalid:81", extra)
                                     : test::expected_get(server.host_part(), "/soft/a.zip",
                                                          server.base() + "/soft", extra);
            };
            if (!c.redirect.empty()) {
                server.add(Step{.expect = expected(""), .head = c.redirect});
            }
            server.add(Step{.expect = expected(""),
                            .head = ScriptServer::ok_head(body.size(), c.fields),
                            .body = body,
                            .close_after = 5000});
            server.add(Step{.expect = expected("Range: bytes=5000-\r\n" + c.if_range),
                            .head = partial_head(5000, 19999, 20000, c.fields),
                            .body = body.substr(5000)});
            TaskParam p = param(url);
            if (through_proxy) {
                p.proxy = server.host_part();
            }
            Download d;
            run(d, p);
            EXPECT_EQ(server.mismatches(), std::vector<std::string>{});
            EXPECT_EQ(Recorder::get().codes(), (V{5, 6, 3, 16, 8, 4}));
            EXPECT_TRUE(read_file(dir_ / "a.zip") == body);
        }
    }
}

// The maker replaced the package while a download was under way: after the drop the file is
// never continued with the new one's bytes. A server that honours If-Range sends the new file
// whole; one that ignores it shows the new file in its 206 (another total, another version),
// and the next request asks for the whole new file. Either way the file ends as exactly the new
// one, its new size told by a second size event, the bar never above what the file holds.
TEST_F(DownloadTest, APackageReplacedDuringTheDownloadEndsAsTheNewOneWhole) {
    const std::string old_file = random_bytes(20000, 1);
    const std::string same_size = random_bytes(20000, 2);
    const std::string longer = random_bytes(26000, 3);
    const std::string tag1 = "ETag: \"v1\"\r\n";
    const std::string tag2 = "ETag: \"v2\"\r\n";
    struct Case {
        const char* name;
        std::string first_fields;
        std::string if_range;
        std::vector<Step> after_drop;
        const std::string* file;
        std::vector<std::int32_t> sizes;
    };
    const Case cases[] = {
        {"If-Range honoured, the same size",
         tag1,
         "If-Range: \"v1\"\r\n",
         {Step{.head = ScriptServer::ok_head(20000, tag2), .body = same_size}},
         &same_size,
         {20000}},
        {"If-Range honoured, a longer file",
         tag1,
         "If-Range: \"v1\"\r\n",
         {Step{.head = ScriptServer::ok_head(26000, tag2), .body = longer}},
         &longer,
         {20000, 26000}},
        {"If-Range ignored, a 206 of the new size",
         tag1,
         "If-Range: \"v1\"\r\n",
         {Step{.head = partial_head(5000, 25999, 26000, tag2), .body = longer.substr(5000)},
          Step{.head = ScriptServer::ok_head(26000, tag2), .body = longer}},
         &longer,
         {20000, 26000}},
        {"If-Range ignored, a 206 of another tag",
         tag1,
         "If-Range: \"v1\"\r\n",
         {Step{.head = partial_head(5000, 19999, 20000, tag2), .body = same_size.substr(5000)},
          Step{.head = ScriptServer::ok_head(20000, tag2), .body = same_size}},
         &same_size,
         {20000}},
        {"If-Range ignored, a 206 of another date",
         "Last-Modified: " + kDate1 + "\r\n",
         "If-Range: " + kDate1 + "\r\n",
         {Step{.head = partial_head(5000, 19999, 20000, "Last-Modified: " + kDate2 + "\r\n"),
               .body = same_size.substr(5000)},
          Step{.head = ScriptServer::ok_head(20000, "Last-Modified: " + kDate2 + "\r\n"),
               .body = same_size}},
         &same_size,
         {20000}},
        {"no version, a 206 of the new size",
         "",
         "",
         {Step{.head = partial_head(5000, 25999, 26000), .body = longer.substr(5000)},
          Step{.head = ScriptServer::ok_head(26000), .body = longer}},
         &longer,
         {20000, 26000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder::get().reset();
        fs::remove(dir_ / "a.zip");
        ScriptServer server;
        const std::string referer = server.base() + "/soft";
        const std::string plain = test::expected_get(server.host_part(), "/soft/a.zip", referer);
        server.add(Step{.expect = plain,
                        .head = ScriptServer::ok_head(20000, c.first_fields),
                        .body = old_file,
                        .close_after = 5000});
        for (std::size_t i = 0; i < c.after_drop.size(); ++i) {
            Step step = c.after_drop[i];
            // The continuation, then the whole new file asked for in the plain form.
            step.expect = i == 0 ? test::expected_get(server.host_part(), "/soft/a.zip", referer,
                                                      "Range: bytes=5000-\r\n" + c.if_range)
                                 : plain;
            server.add(step);
        }
        Download d;
        const test::CaseLog log(dir_);
        std::int32_t most = 0;
        {
            const test::MostBytesSeen seen(d);
            run(d, param(server.base() + "/soft/a.zip"));
            most = seen.most();
        }
        EXPECT_EQ(server.mismatches(), std::vector<std::string>{});
        EXPECT_TRUE(server.done());
        EXPECT_EQ(Recorder::get().firsts_of(kEventSize), c.sizes);
        EXPECT_EQ(Recorder::get().codes_without(kEventSize), (V{5, 6, 16, 8, 4}));
        const auto size = static_cast<std::int32_t>(c.file->size());
        EXPECT_EQ(Recorder::get().bytes_at_end(), size);
        EXPECT_EQ(Recorder::get().last().first, size);
        EXPECT_LE(most, size);
        EXPECT_TRUE(read_file(dir_ / "a.zip") == *c.file);
        log.expect_in_order({".*the file on the server changed.*",
                             "received [0-9]+ bytes of the body; " + std::to_string(size) + " of " +
                                 std::to_string(size) + " stored"});
    }
}

// A 206 must start at the byte asked for and be what its range says; one that is not is
// retried with the same request, and then completes.
TEST_F(DownloadTest, PartsOtherThanTheOneAskedForAreAskedForAgain) {
    const std::string body = random_bytes(20000);
    const std::string tag = "ETag: \"v1\"\r\n";
    struct Case {
        const char* name;
        Step wrong;
    };
    const Case cases[] = {
        {"from another byte", Step{.head = partial_head(0, 19999, 20000, tag), .body = body}},
        {"from a later byte",
         Step{.head = partial_head(6000, 19999, 20000, tag), .body = body.substr(6000)}},
        {"without its range",
         Step{.head = "HTTP/1.1 206 Partial Content\r\nContent-Length: 15000\r\n" + tag + "\r\n",
              .body = body.substr(5000)}},
        {"its length not its range's",
         Step{.head = "HTTP/1.1 206 Partial Content\r\nContent-Length: 100\r\n"
                      "Content-Range: bytes 5000-19999/20000\r\n" +
                      tag + "\r\n",
              .body = body.substr(5000)}},
        {"the size alone",
         Step{.head = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes */20000\r\n" + tag +
                      "\r\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder::get().reset();
        test::Messages::get().reset();
        fs::remove(dir_ / "a.zip");
        ScriptServer server;
        const std::string continuation =
            test::expected_get(server.host_part(), "/soft/a.zip", server.base() + "/soft",
                               "Range: bytes=5000-\r\nIf-Range: \"v1\"\r\n");
        server.add(
            Step{.head = ScriptServer::ok_head(20000, tag), .body = body, .close_after = 5000});
        Step wrong = c.wrong;
        wrong.expect = continuation;
        server.add(wrong);
        server.add(Step{.expect = continuation,
                        .head = partial_head(5000, 19999, 20000, tag),
                        .body = body.substr(5000)});
        TaskParam p = param(server.base() + "/soft/a.zip");
        p.messageHandler = &test::Messages::handler;
        Download d;
        run(d, p);
        EXPECT_EQ(server.mismatches(), std::vector<std::string>{});
        EXPECT_TRUE(server.done());
        EXPECT_EQ(Recorder::get().codes(), (V{5, 6, 3, 16, 8, 4}));
        EXPECT_EQ(test::Messages::get().at(2).size(), 2u);  // the drop, the wrong part
        EXPECT_TRUE(read_file(dir_ / "a.zip") == body);
    }
}

// A 206 of less than the rest is stored up to its range's end and no further, whatever bytes the
// server sends after it; the continuation asks from there.
TEST_F(DownloadTest, APartShorterThanAskedIsStoredToItsEndAndTheRestAskedFor) {
    const std::string body = random_bytes(20000);
    const std::string tag = "ETag: \"v1\"\r\n";
    ScriptServer server;
    const auto continuation = [&](std::size_t from) {
        return test::expected_get(
            server.host_part(), "/soft/a.zip", server.base() + "/soft",
            "Range: bytes=" + std::to_string(from) + "-\r\nIf-Range: \"v1\"\r\n");
    };
    server.add(Step{.head = ScriptServer::ok_head(20000, tag), .body = body, .close_after = 5000});
    // No length: the body ends with the connection, here past the range it names.
    server.add(
        Step{.expect = continuation(5000),
             .head = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 5000-9999/20000\r\n" +
                     tag + "\r\n",
             .body = body.substr(5000, 5000) + std::string(3000, 'x')});
    server.add(Step{.expect = continuation(10000),
                    .head = partial_head(10000, 19999, 20000, tag),
                    .body = body.substr(10000)});
    Download d;
    run(d, param(server.base() + "/soft/a.zip"));
    EXPECT_EQ(server.mismatches(), std::vector<std::string>{});
    EXPECT_TRUE(server.done());
    EXPECT_EQ(Recorder::get().codes(), (V{5, 6, 3, 16, 8, 4}));
    EXPECT_TRUE(read_file(dir_ / "a.zip") == body);
}

// 503, 429, 502 and 504 are a server that is there but busy: waited for as its Retry-After says
// (seconds, or a date against the answer's Date), within 1 s .. 10 min, and a little more (up to
// half of it, at most 30 s), else after a back-off; the task goes on as if nothing had happened:
// no event, no size, the bar where it was.
TEST_F(DownloadTest, ABusyServerIsWaitedForAsItSays) {
    testing::set_retry_wait_ms(1);  // every wait 5000 times shorter
    struct Case {
        const char* name;
        std::string head;
        int least_ms;
        int most_ms;
        std::string told;  // how the log explains the wait
    };
    const Case cases[] = {
        {"503 with seconds", "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 2\r\n\r\n", 2000,
         3000, "Retry-After 2000 ms"},
        {"429 with a date",
         "HTTP/1.1 429 Too Many Requests\r\nDate: " + kDate1 +
             "\r\nRetry-After: Sun, 06 Nov 1994 08:51:07 GMT\r\n\r\n",
         90000, 120000, "Retry-After 90000 ms"},
        {"502 asking for no wait", "HTTP/1.1 502 Bad Gateway\r\nRetry-After: 0\r\n\r\n", 1000, 1500,
         "Retry-After clamped to 1000 ms"},
        {"504 asking for an hour", "HTTP/1.1 504 Gateway Timeout\r\nRetry-After: 3600\r\n\r\n",
         600000, 630000, "Retry-After clamped to 600000 ms"},
        {"503 with a date gone by",
         "HTTP/1.1 503 Busy\r\nDate: " + kDate2 + "\r\nRetry-After: " + kDate1 + "\r\n\r\n", 1000,
         1500, "Retry-After clamped to 1000 ms"},
        {"503 without", "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 4\r\n\r\nbusy", 2500,
         5000, ""},
        {"429 with words", "HTTP/1.1 429 Slow Down\r\nRetry-After: soon\r\n\r\n", 2500, 5000, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder::get().reset();
        fs::remove(dir_ / "a.zip");
        ScriptServer server;
        const std::string plain =
            test::expected_get(server.host_part(), "/soft/a.zip", server.base() + "/soft");
        server.add(Step{.expect = plain, .head = c.head});
        server.add(Step{.expect = plain, .head = ScriptServer::ok_head(4), .body = "data"});
        Download d;
        const test::CaseLog log(dir_);
        run(d, param(server.base() + "/soft/a.zip"));
        EXPECT_EQ(server.mismatches(), std::vector<std::string>{});
        EXPECT_EQ(Recorder::get().codes(), (V{5, 6, 3, 16, 8, 4}));
        EXPECT_EQ(read_file(dir_ / "a.zip"), "data");
        const auto waits = log.numbers(
            "attempt at [^ ]+: the server is busy: protocol error: HTTP [0-9]{3}.*; "
            "retry 1 of 999 in ([0-9]+) ms.*");
        ASSERT_EQ(waits.size(), 1u) << log.text();
        EXPECT_GE(waits[0], c.least_ms);
        EXPECT_LE(waits[0], c.most_ms);
        // Above a Retry-After by the spread, which the log gives; else the first back-off.
        const std::string told = c.told.empty() ? std::string("back-off 1")
                                                : c.told + ", spread by " +
                                                      std::to_string(waits[0] - c.least_ms) + " ms";
        log.expect_in_order({".*; retry 1 of 999 in [0-9]+ ms \\(" + told + "\\)"});
    }
}

// Without Retry-After the back-off doubles from 5 s, each wait between half and all of it, until
// an answer is taken; every such wait is one of the connection's retries, counted with the rest.
TEST_F(DownloadTest, ABusyServerIsBackedOffFromUntilItAnswers) {
    testing::set_retry_wait_ms(1);
    const std::string body = random_bytes(20000);
    const std::string busy = "HTTP/1.1 503 Service Unavailable\r\n\r\n";
    ScriptServer server;
    for (int i = 0; i < 4; ++i) {
        server.add(Step{.head = busy});
    }
    server.add(Step{.head = ScriptServer::ok_head(body.size()), .body = body, .close_after = 5000});
    server.add(Step{.head = busy});
    server.add(Step{.head = partial_head(5000, 19999, 20000), .body = body.substr(5000)});
    Download d;
    const test::CaseLog log(dir_);
    run(d, param(server.base() + "/soft/a.zip"));
    EXPECT_TRUE(server.done());
    EXPECT_EQ(Recorder::get().codes(), (V{5, 6, 3, 16, 8, 4}));
    EXPECT_TRUE(read_file(dir_ / "a.zip") == body);
    const auto retries = log.numbers("attempt at .*; retry ([0-9]+) of 999 in [0-9]+ ms.*");
    EXPECT_EQ(retries, (std::vector<long long>{1, 2, 3, 4, 5, 6}));
    const auto waits = log.numbers("attempt at .*; retry [0-9]+ of 999 in ([0-9]+) ms.*");
    ASSERT_EQ(waits.size(), 6u);
    const std::pair<long long, long long> bounds[] = {
        {2500, 5000}, {5000, 10000}, {10000, 20000}, {20000, 40000},  // backed off, doubling
        {4000, 6000},                                                 // the drop
        {2500, 5000},  // busy again after an answer: the back-off starts over
    };
    for (std::size_t i = 0; i < waits.size(); ++i) {
        EXPECT_GE(waits[i], bounds[i].first) << i;
        EXPECT_LE(waits[i], bounds[i].second) << i;
    }
}

// The waits before retries are drawn afresh each time between 4 and 6 s: over a whole life of
// 999 retries they fill the span and average 5 s, so that the total time before giving up stays.
TEST_F(DownloadTest, EachRetryWaitIsDrawnAfreshBetweenFourAndSixSeconds) {
    const std::uint16_t port = test::unused_port();
    testing::set_retry_wait_ms(0);
    Download d;
    const test::CaseLog log(dir_);
    run(d, param("http://127.0.0.1:" + std::to_string(port) + "/a.zip"));
    const auto waits = log.numbers(
        "attempt at 127\\.0\\.0\\.1:[0-9]+: the server could not be reached: .*; retry [0-9]+ of "
        "999 in ([0-9]+) ms");
    ASSERT_EQ(waits.size(), 999u);
    double mean = 0;
    for (long long w : waits) {
        EXPECT_GE(w, 4000);
        EXPECT_LE(w, 6000);
        mean += static_cast<double>(w) / 999;
    }
    EXPECT_NEAR(mean, 5000, 100);
    EXPECT_LT(*std::min_element(waits.begin(), waits.end()), 4100);
    EXPECT_GT(*std::max_element(waits.begin(), waits.end()), 5900);
    EXPECT_GT(std::set<long long>(waits.begin(), waits.end()).size(), 500u);
    log.expect_in_order(
        {"the connection failed: the server could not be reached: .*; 999 "
         "retries used"});
}

// A cookie goes only to the host that set it: a redirect to another host goes without it, and
// one back to the first host takes it again (127.0.0.2 is another host on the same machine).
TEST_F(DownloadTest, ACookieGoesOnlyToTheHostThatSetIt) {
    ScriptServer first;
    ScriptServer other("127.0.0.2");
    first.add(Step{
        .expect = test::expected_get(first.host_part(), "/soft/a.zip", first.base() + "/soft"),
        .head = "HTTP/1.1 302 Found\r\nSet-Cookie: first=1; Path=/\r\nLocation: " + other.base() +
                "/o/b.zip\r\n\r\n"});
    other.add(Step{.expect = test::expected_get(other.host_part(), "/o/b.zip", other.base() + "/o"),
                   .head = "HTTP/1.1 307 Temporary Redirect\r\nSet-Cookie: other=2\r\nLocation: " +
                           first.base() + "/f/c.zip\r\n\r\n"});
    first.add(Step{.expect = test::expected_get(first.host_part(), "/f/c.zip", first.base() + "/f",
                                                "Cookie: first=1\r\n"),
                   .head = ScriptServer::ok_head(2),
                   .body = "ok"});
    Download d;
    run(d, param(first.base() + "/soft/a.zip"));
    EXPECT_EQ(first.mismatches(), std::vector<std::string>{});
    EXPECT_EQ(other.mismatches(), std::vector<std::string>{});
    EXPECT_EQ(read_file(dir_ / "a.zip"), "ok");
}

// The run log is readable by every local user: an address shows no user information, query or
// fragment there, wherever it appears (the request line, a redirect's location, a refusal, the
// proxy setting), directly and through a proxy.
TEST_F(DownloadTest, TheRunLogShowsNoAddressWithItsSecrets) {
    {
        SCOPED_TRACE("redirects with signed addresses");
        ScriptServer server;
        const std::string host = server.host_part();
        server.add(Step{.expect = test::expected_get(host, "/soft/a.zip?token=s3cr3t-1",
                                                     server.base() + "/soft"),
                        .head = "HTTP/1.1 307 Temporary Redirect\r\nLocation: " + server.base() +
                                "/cdn/a.zip?sig=s3cr3t-2&exp=9#s3cr3t-3\r\n\r\n"});
        server.add(Step{.head = "HTTP/1.1 302 Found\r\nLocation: /d/a.zip?sig=s3cr3t-4\r\n\r\n"});
        server.add(Step{.head = ScriptServer::ok_head(2), .body = "ok"});
        Download d;
        const test::CaseLog log(dir_);
        run(d, param(server.base() + "/soft/a.zip?token=s3cr3t-1"));
        EXPECT_EQ(server.mismatches(), std::vector<std::string>{});
        EXPECT_EQ(read_file(dir_ / "a.zip"), "ok");
        const std::string h = test::literally(host);
        log.expect_in_order({
            "request: GET /soft/a\\.zip\\?\xE2\x80\xA6 HTTP/1\\.1 to " + h,
            "answer: HTTP/1\\.1 307 Temporary Redirect; Location: http://" + h +
                "/cdn/a\\.zip\\?\xE2\x80\xA6",
            "request: GET /cdn/a\\.zip\\?\xE2\x80\xA6 HTTP/1\\.1 to " + h,
            "answer: HTTP/1\\.1 302 Found; Location: /d/a\\.zip\\?\xE2\x80\xA6",
            "request: GET /d/a\\.zip\\?\xE2\x80\xA6 HTTP/1\\.1 to " + h,
        });
        EXPECT_EQ(log.text().find("s3cr3t"), std::string::npos) << log.text();
        fs::remove(dir_ / "a.zip");
    }
    {
        SCOPED_TRACE("a refused location and a proxy with a password");
        ScriptServer server;
        server.add(Step{.head = "HTTP/1.1 302 Found\r\nLocation: http://user:pa55word@" +
                                server.host_part() + "/x.zip?t=s3cr3t\r\n\r\n"});
        ScriptServer proxy;
        proxy.add(Step{.expect = test::expected_proxy_get(
                           "http://files.invalid:81/soft/a.zip?token=s3cr3t", "files.invalid:81"),
                       .head = ScriptServer::ok_head(2),
                       .body = "ok"});
        Download d;
        const test::CaseLog log(dir_);
        run(d, param(server.base() + "/soft/a.zip"));
        fs::remove(dir_ / "a.zip");
        TaskParam through = param("http://files.invalid:81/soft/a.zip?token=s3cr3t");
        through.proxy = proxy.host_part();
        run(d, through);
        EXPECT_EQ(proxy.mismatches(), std::vector<std::string>{});
        TaskParam unusable = param(server.base() + "/soft/a.zip");
        unusable.proxy = "user:pa55word@127.0.0.1:1";
        Recorder::get().reset();
        run(d, unusable);
        EXPECT_EQ(Recorder::get().codes(), (V{5, 9, 4}));
        log.expect_in_order({
            "the connection failed: the server's answer is refused: protocol error: redirect to "
            "an unusable host: http://" +
                test::literally(server.host_part()) + "/x\\.zip\\?\xE2\x80\xA6",
            "request: GET http://files\\.invalid:81/soft/a\\.zip\\?\xE2\x80\xA6 HTTP/1\\.1 to "
            "files\\.invalid:81 through the proxy " +
                test::literally(proxy.host_part()),
            "the connection failed: the proxy setting is unusable: malformed input: unusable "
            "proxy: "
            "127\\.0\\.0\\.1:1",
        });
        EXPECT_EQ(log.text().find("pa55word"), std::string::npos) << log.text();
        EXPECT_EQ(log.text().find("s3cr3t"), std::string::npos) << log.text();
    }
}

// Through a proxy the release-day rules hold as they do directly: a proxy's 504 (its origin is
// busy) is waited for, and the continuation carries the version.
TEST_F(DownloadTest, ABusyOriginBehindAProxyIsWaitedFor) {
    testing::set_retry_wait_ms(1);
    const std::string body = random_bytes(20000);
    const std::string url = "http://files.invalid:81/soft/a.zip";
    const std::string tag = "ETag: \"v1\"\r\n";
    ScriptServer proxy;
    const std::string plain = test::expected_proxy_get(url, "files.invalid:81");
    proxy.add(
        Step{.expect = plain, .head = "HTTP/1.1 504 Gateway Timeout\r\nRetry-After: 1\r\n\r\n"});
    proxy.add(Step{.expect = plain,
                   .head = ScriptServer::ok_head(body.size(), tag),
                   .body = body,
                   .close_after = 8000});
    proxy.add(Step{.expect = test::expected_proxy_get(url, "files.invalid:81",
                                                      "Range: bytes=8000-\r\nIf-Range: \"v1\"\r\n"),
                   .head = "HTTP/1.1 503 Service Unavailable\r\n\r\n"});
    proxy.add(Step{.expect = test::expected_proxy_get(url, "files.invalid:81",
                                                      "Range: bytes=8000-\r\nIf-Range: \"v1\"\r\n"),
                   .head = partial_head(8000, 19999, 20000, tag),
                   .body = body.substr(8000)});
    TaskParam p = param(url);
    p.proxy = proxy.host_part();
    Download d;
    const test::CaseLog log(dir_);
    run(d, p);
    EXPECT_EQ(proxy.mismatches(), std::vector<std::string>{});
    EXPECT_TRUE(proxy.done());
    EXPECT_EQ(Recorder::get().codes(), (V{5, 6, 3, 16, 8, 4}));
    EXPECT_TRUE(read_file(dir_ / "a.zip") == body);
    log.expect_in_order({
        "attempt at " + test::literally(proxy.host_part()) +
            ": the server is busy: protocol error: HTTP 504, Retry-After: 1; retry 1 of 999 in "
            "1([0-4][0-9]{2}|500) ms \\(Retry-After 1000 ms, spread by [0-9]+ ms\\)",
        "attempt at .*: the connection broke: .*; retry 2 of 999 in [0-9]+ ms",
        "attempt at .*: the server is busy: protocol error: HTTP 503; retry 3 of 999 in [0-9]+ ms "
        "\\(back-off 1\\)",
        "the connection completed the file",
    });
}

}  // namespace
}  // namespace zr::download
