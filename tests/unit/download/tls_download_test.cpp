// The download service over TLS, against nginx with certificates made for the run and the
// faults of tests/tls/tls_servers.py, which starts them and runs this suite in a mount namespace
// whose hosts file names the test hosts; a small package's releases for the delta lie in nginx's
// folder delta/ (tests/unit/download/delta_releases.py, ZR_DELTA_DIR). Natively on OpenSSL (on a
// loopback of its own, where port 443 is ours too), under Wine on SChannel. Our scripted server
// stands between where a case needs to count connections, cut them or play a proxy.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../../tls/tls_env.h"
#include "delta_fixture.h"
#include "download/download.h"
#include "download/test_seam.h"
#include "platform/fault.h"
#include "platform/tls.h"
#include "recorder.h"
#include "script_server.h"
#ifndef _WIN32
#include "platform/posix/proxy_script.h"
#endif

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace zr::download {
namespace {

namespace fs = std::filesystem;
using platform::TlsFailure;
using test::Messages;
using test::read_file;
using test::Recorder;
using test::ScriptServer;
using test::Step;
using V = std::vector<std::int32_t>;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* kHost = test::kTlsHost;
using test::env;
using test::port_of;
constexpr char kUserAgent[] = "User-Agent: Mozilla/4.0 (compatible; MSIE 5.00; Windows 98)\r\n";

std::string https(const std::string& host, std::uint16_t port, const std::string& target) {
    return "https://" + host + ":" + std::to_string(port) + target;
}

std::string pattern(std::size_t size) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        s[i] = static_cast<char>((i * 131 + (i >> 13)) & 0xFF);
    }
    return s;
}

std::size_t file_size() {
    const std::string value = env("ZR_TLS_FILE_SIZE");
    return value.empty() ? 0 : std::stoul(value);
}

// One line of nginx's access log: status "request" "Host" "Range" "Cookie" "Referer"
// "If-Range".
struct Logged {
    int status = 0;
    std::vector<std::string> fields;  // request, host, range, cookie, referer, if-range
    const std::string& request() const { return fields.at(0); }
    const std::string& host() const { return fields.at(1); }
    const std::string& range() const { return fields.at(2); }
    const std::string& cookie() const { return fields.at(3); }
    const std::string& referer() const { return fields.at(4); }
    const std::string& if_range() const { return fields.at(5); }
};

// A path of the host's as this process opens it: under Wine the host's root is drive Z:.
std::string host_path(std::string path) {
#ifdef _WIN32
    std::replace(path.begin(), path.end(), '/', '\\');
    path = "Z:" + path;
#endif
    return path;
}

std::vector<Logged> logged(const std::string& server) {
    const std::string path = host_path(env("ZR_TLS_LOGS") + "/" + server + ".log");
    std::vector<Logged> out;
    std::ifstream log(path);
    for (std::string line; std::getline(log, line);) {
        Logged entry;
        entry.status = std::atoi(line.c_str());
        for (std::size_t open = line.find('"'); open != std::string::npos;) {
            const std::size_t close = line.find('"', open + 1);
            if (close == std::string::npos) {
                break;
            }
            entry.fields.push_back(line.substr(open + 1, close - open - 1));
            open = line.find('"', close + 1);
        }
        if (entry.fields.size() == 6) {
            out.push_back(std::move(entry));
        } else {
            ADD_FAILURE() << "log line of another form: " << line;
        }
    }
    return out;
}

// The lines that a server logged after the first `before`; nginx writes a line once it is done
// with a request, which for a cut connection may be a little after the client has moved on.
std::vector<Logged> logged_since(const std::string& server, std::size_t before,
                                 std::size_t expected) {
    const auto until = Clock::now() + std::chrono::seconds(5);
    std::vector<Logged> all = logged(server);
    while (all.size() < before + expected && Clock::now() < until) {
        std::this_thread::sleep_for(milliseconds(20));
        all = logged(server);
    }
    return std::vector<Logged>(all.begin() + static_cast<long>(std::min(before, all.size())),
                               all.end());
}

bool contains(const std::vector<std::string>& texts, const std::string& part) {
    return std::any_of(texts.begin(), texts.end(),
                       [&](const std::string& t) { return t.find(part) != std::string::npos; });
}

std::string joined(const std::vector<std::string>& texts) {
    std::string out;
    for (const std::string& t : texts) {
        out += t + "\n";
    }
    return out;
}

// A scripted step that passes the bytes between the service and a TLS server as they are.
Step relay_to(const std::string& server, std::size_t cut = std::string::npos, bool stall = false) {
    return Step{.stall = stall, .no_read = true, .tunnel_port = port_of(server), .tunnel_cut = cut};
}

class TlsDownload : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(env("ZR_TLS_RESOLVE"), "1")
            << "run under tests/tls/tls_servers.py --namespace: the test names must resolve";
        dir_ = test::scratch_dir("zr-tls-dl-");
        body_ = pattern(file_size());
        ASSERT_GT(body_.size(), 300000u);
        reset();
        testing::set_retry_wait_ms(20);
    }
    void TearDown() override {
        EXPECT_TRUE(test::wait_workers());
        fs::remove_all(dir_);
    }
    void reset() {
        Recorder::get().reset();
        Messages::get().reset();
        fs::remove(dir_ / "a.zip");
    }

    TaskParam param(const std::string& url) {
        TaskParam p = test::task_param(url, (dir_ / "a.zip").string(), 5000, 5000);
        p.messageHandler = &Messages::handler;
        return p;
    }
    void run(const TaskParam& p) {
        Download d;
        test::run_task(d, p);
    }
    bool file_exists() const { return fs::exists(dir_ / "a.zip"); }
    std::string file() const { return read_file(dir_ / "a.zip"); }

    // The events, count and file of a whole download.
    void expect_whole_file() {
        EXPECT_EQ(Recorder::get().codes(), (V{5, 6, 3, 16, 8, 4}));
        EXPECT_EQ(Recorder::get().last().first, static_cast<std::int32_t>(body_.size()));
        EXPECT_EQ(Recorder::get().bytes_at_end(), static_cast<std::int32_t>(body_.size()));
        EXPECT_TRUE(file() == body_);
    }
    // A connection that failed at once: no size, no file, the reason in a level 3 text.
    void expect_failed_at_once(const std::string& reason) {
        EXPECT_EQ(Recorder::get().codes(), (V{5, 9, 4}));
        EXPECT_EQ(Recorder::get().last().first, 0);
        EXPECT_FALSE(file_exists());
        EXPECT_EQ(Messages::get().at(2), std::vector<std::string>{}) << "retried";
        EXPECT_TRUE(contains(Messages::get().at(3), reason)) << joined(Messages::get().at(3));
    }

    fs::path dir_;
    std::string body_;
};

TEST_F(TlsDownload, WholeFileFromNginx) {
    for (const char* server : {"GOOD", "TLS12"}) {
        SCOPED_TRACE(server);
        reset();
        std::string log = server;
        std::transform(log.begin(), log.end(), log.begin(), ::tolower);
        const std::size_t before = logged(log).size();
        const std::uint16_t port = port_of(server);
        run(param(https(kHost, port, "/file")));
        expect_whole_file();
        EXPECT_EQ(Messages::get().texts().size(), 0u) << joined(Messages::get().at(2));
        // The request as over plain HTTP: the URL's host part, its folder as the referer.
        const auto lines = logged_since(log, before, 1);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].status, 200);
        EXPECT_EQ(lines[0].request(), "GET /file HTTP/1.1");
        EXPECT_EQ(lines[0].host(), std::string(kHost) + ":" + std::to_string(port));
        EXPECT_EQ(lines[0].referer(), "https://" + std::string(kHost) + ":" + std::to_string(port));
        EXPECT_EQ(lines[0].range(), "-");
    }
}

// A server that fails a check gets no request and nothing is written. Trying again cannot
// help, so the connection fails at once: one connection, no retry.
TEST_F(TlsDownload, RefusedServersFailAtOnceAndWriteNothing) {
    struct Case {
        const char* server;
        const char* host;
        TlsFailure why;
    };
    const Case cases[] = {
        {"OTHER", kHost, TlsFailure::kNameMismatch},
        {"GOOD", "zr-other.test", TlsFailure::kNameMismatch},
        {"UNKNOWN", kHost, TlsFailure::kUntrustedChain},
        {"EXPIRED", kHost, TlsFailure::kExpired},
        {"USAGE", kHost, TlsFailure::kUsage},
        {"OLD", kHost, TlsFailure::kProtocolVersion},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.server) + " as " + c.host);
        reset();
        std::string log = c.server;
        std::transform(log.begin(), log.end(), log.begin(), ::tolower);
        const std::size_t before = logged(log).size();
        ScriptServer relay;
        relay.add(relay_to(c.server));
        run(param(https(c.host, relay.port(), "/file")));
        expect_failed_at_once(platform::to_string(c.why));
        EXPECT_EQ(relay.connections(), 1);
        EXPECT_EQ(logged(log).size(), before);
    }
}

TEST_F(TlsDownload, PinsMustMatchAKeyOfTheChain) {
    struct Case {
        std::vector<const char*> keys;
        bool passes;
    };
    const Case cases[] = {
        {{"LEAF"}, true},
        {{"ROOT"}, true},
        {{"UNKNOWN", "INTER"}, true},
        {{"UNKNOWN"}, false},
    };
    for (const Case& c : cases) {
        std::string pins;
        for (const char* key : c.keys) {
            pins += (pins.empty() ? "" : ";") + env(std::string("ZR_TLS_PIN_") + key);
        }
        SCOPED_TRACE(pins);
        reset();
        ScriptServer relay;
        relay.add(relay_to("GOOD"));
        TaskParam p = param(https(kHost, relay.port(), "/file"));
        p.tlsPins = pins;
        run(p);
        if (c.passes) {
            expect_whole_file();
        } else {
            expect_failed_at_once(platform::to_string(TlsFailure::kPin));
        }
        EXPECT_EQ(relay.connections(), 1);
    }
}

// A handshake is part of connecting: silent or trickling, it ends after connectTimeout, well
// before the receive time-out, and the connection is retried.
TEST_F(TlsDownload, AStalledHandshakeTimesOutAndIsRetried) {
    struct Case {
        const char* name;
        Step first;
    };
    const Case cases[] = {
        {"silent", Step{.deaf = true}},
        {"trickling", relay_to("DRIP")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        ScriptServer relay;
        relay.add(c.first);
        relay.add(relay_to("GOOD"));
        TaskParam p = param(https(kHost, relay.port(), "/file"));
        p.connectTimeout = 400;
        p.receiveTimeout = 8000;
        const auto started = Clock::now();
        run(p);
        const auto took = Clock::now() - started;
        expect_whole_file();
        EXPECT_EQ(relay.connections(), 2);
        EXPECT_GE(took, milliseconds(400));
        EXPECT_LT(took, milliseconds(4000));
        const auto retried = Messages::get().at(2);
        ASSERT_EQ(retried.size(), 1u);
        EXPECT_NE(retried[0].find(platform::to_string(TlsFailure::kTimeout)), std::string::npos)
            << retried[0];
    }
}

// After part of the body, a connection that ends without close_notify, or goes silent, is
// taken up again from what was stored, on a new TLS connection with a Range request.
TEST_F(TlsDownload, ADropOrAStallMidBodyResumesWithARange) {
    struct Case {
        const char* name;
        bool stall;
        std::int32_t receive_timeout;
        TlsFailure why;
    };
    const Case cases[] = {
        {"drop without close_notify", false, 5000, TlsFailure::kTruncated},
        {"silence", true, 500, TlsFailure::kTimeout},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        const std::size_t before = logged("good").size();
        ScriptServer relay;
        relay.add(relay_to("GOOD", 300000, c.stall));
        relay.add(relay_to("GOOD"));
        TaskParam p = param(https(kHost, relay.port(), "/file"));
        p.receiveTimeout = c.receive_timeout;
        run(p);
        expect_whole_file();
        EXPECT_EQ(relay.connections(), 2);
        const auto retried = Messages::get().at(2);
        ASSERT_EQ(retried.size(), 1u);
        EXPECT_NE(retried[0].find(platform::to_string(c.why)), std::string::npos) << retried[0];
        auto lines = logged_since("good", before, 2);
        ASSERT_EQ(lines.size(), 2u);
        std::sort(lines.begin(), lines.end(),
                  [](const Logged& a, const Logged& b) { return a.status < b.status; });
        EXPECT_EQ(lines[0].status, 200);
        EXPECT_EQ(lines[0].range(), "-");
        EXPECT_EQ(lines[1].status, 206);
        ASSERT_TRUE(lines[1].range().starts_with("bytes=")) << lines[1].range();
        const long long from = std::stoll(lines[1].range().substr(6));
        EXPECT_GT(from, 0);
        EXPECT_LT(from, 300000);
        // nginx's own tag: it sent the rest because the version matched.
        EXPECT_EQ(lines[0].if_range(), "-");
        EXPECT_TRUE(lines[1].if_range().starts_with("\\x22")) << lines[1].if_range();
    }
}

// An http address may lead to https (a location without a port then takes 443, see
// ARedirectToHttpsWithoutAPortGoesTo443), an https one never back to http nor to another
// scheme; within https a location without a port keeps the port in use. A cookie goes along
// where its host and scheme allow.
TEST_F(TlsDownload, RedirectsGoUpToTlsButNeverDown) {
    const std::uint16_t good = port_of("GOOD");
    const std::string good_host = std::string(kHost) + ":" + std::to_string(good);
    {
        SCOPED_TRACE("http to https on another host, with a cookie set in plain text");
        reset();
        const std::size_t before = logged("good").size();
        ScriptServer plain;
        const std::string host = "127.0.0.1:" + std::to_string(plain.port());
        plain.add(Step{.expect = test::expected_get(host, "/soft/a.zip", plain.base() + "/soft"),
                       .head = "HTTP/1.1 302 Found\r\nLocation: https://" + good_host +
                               "/file\r\nSet-Cookie: plain=1; Path=/\r\n\r\n"});
        run(param(plain.base() + "/soft/a.zip"));
        EXPECT_EQ(plain.mismatches(), std::vector<std::string>{});
        expect_whole_file();
        const auto lines = logged_since("good", before, 1);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].request(), "GET /file HTTP/1.1");
        EXPECT_EQ(lines[0].host(), good_host);
        EXPECT_EQ(lines[0].cookie(), "-");  // the cookie stays with the host that set it
        EXPECT_EQ(lines[0].referer(), "https://" + good_host);
    }
    {
        SCOPED_TRACE("https to https: a cookie set over TLS, the same port without one named");
        for (const char* first : {"/to-file", "/to-same-scheme"}) {
            SCOPED_TRACE(first);
            reset();
            const std::size_t before = logged("good").size();
            run(param(https(kHost, good, first)));
            expect_whole_file();
            const auto lines = logged_since("good", before, 2);
            ASSERT_EQ(lines.size(), 2u);
            EXPECT_EQ(lines[0].status, 302);
            EXPECT_EQ(lines[1].request(), "GET /file HTTP/1.1");
            EXPECT_EQ(lines[1].cookie(), std::string(first) == "/to-file" ? "tls=1" : "-");
        }
    }
    struct Refused {
        const char* target;
        const char* reason;
    };
    const Refused refused[] = {
        {"/to-plain", "down to http"},
        {"/to-ftp", "another scheme"},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.target);
        reset();
        const std::size_t plain_before = logged("plain").size();
        run(param(https(kHost, good, r.target)));
        expect_failed_at_once(r.reason);
        EXPECT_EQ(logged("plain").size(), plain_before) << "a request in plain text";
    }
}

// A change of scheme without a port in the location takes the new scheme's port, not the one
// in use. Needs port 443 on a loopback of our own, which only the native run has: under Wine the
// sockets are the wineserver's, outside that loopback (the https exe's update under Wine
// fetches from port 443).
TEST_F(TlsDownload, ARedirectToHttpsWithoutAPortGoesTo443) {
    if (env("ZR_TLS_PORT_DEFAULT").empty()) {
        GTEST_SKIP() << "no server on port 443 here (tls_servers.py --netns)";
    }
    const std::size_t before = logged("default").size();
    ScriptServer plain;
    plain.add(Step{.head = "HTTP/1.1 301 Moved\r\nLocation: https://" + std::string(kHost) +
                           "/file\r\n\r\n"});
    run(param(plain.base() + "/soft/a.zip"));
    expect_whole_file();
    const auto lines = logged_since("default", before, 1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].host(), kHost);
}

// Through a proxy, an https address opens a tunnel with CONNECT (the port always named, 443 when
// the address names none), then speaks TLS with the server through it, and the request in the
// tunnel is the direct form. A drop in the tunnel is taken up through a new one. The proxy's
// refusals are in service_test.cpp: they need no TLS.
TEST_F(TlsDownload, ThroughAProxyInACONNECTTunnel) {
    const std::uint16_t good = port_of("GOOD");
    struct Case {
        const char* name;
        std::string url;
        std::string authority;
        std::size_t cut;
        std::vector<int> statuses;
    };
    const std::string with_port = std::string(kHost) + ":" + std::to_string(good);
    const Case cases[] = {
        {"named port", https(kHost, good, "/file"), with_port, std::string::npos, {200}},
        {"default port",
         "https://" + std::string(kHost) + "/file",
         std::string(kHost) + ":443",
         std::string::npos,
         {200}},
        {"drop in the tunnel", https(kHost, good, "/file"), with_port, 300000, {200, 206}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        const std::size_t before = logged("good").size();
        const std::string connect = "CONNECT " + c.authority + " HTTP/1.1\r\nHost: " + c.authority +
                                    "\r\n" + kUserAgent + "\r\n";
        const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
        ScriptServer proxy;
        proxy.add(
            Step{.expect = connect, .head = established, .tunnel_port = good, .tunnel_cut = c.cut});
        if (c.statuses.size() > 1) {
            proxy.add(Step{.expect = connect, .head = established, .tunnel_port = good});
        }
        TaskParam p = param(c.url);
        p.proxy = "127.0.0.1:" + std::to_string(proxy.port());
        run(p);
        EXPECT_EQ(proxy.mismatches(), std::vector<std::string>{});
        expect_whole_file();
        EXPECT_EQ(proxy.connections(), static_cast<int>(c.statuses.size()));
        auto lines = logged_since("good", before, c.statuses.size());
        ASSERT_EQ(lines.size(), c.statuses.size());
        std::sort(lines.begin(), lines.end(),
                  [](const Logged& a, const Logged& b) { return a.status < b.status; });
        for (std::size_t i = 0; i < lines.size(); ++i) {
            EXPECT_EQ(lines[i].status, c.statuses[i]);
            EXPECT_EQ(lines[i].request(), "GET /file HTTP/1.1");
            EXPECT_EQ(lines[i].host(), c.url.substr(8, c.url.find('/', 8) - 8));
            EXPECT_EQ(lines[i].if_range() != "-", c.statuses[i] == 206) << lines[i].if_range();
        }
    }
}

// HTTP's own refusals hold over TLS as they do in plain text.
TEST_F(TlsDownload, AnswersThatFailTheConnectionAtOnce) {
    struct Case {
        const char* target;
        const char* reason;
    };
    const Case cases[] = {
        {"/none", "HTTP 404"},
        {"/long-header", "header longer than 4097 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        reset();
        const std::size_t before = logged("good").size();
        run(param(https(kHost, port_of("GOOD"), c.target)));
        expect_failed_at_once(c.reason);
        EXPECT_EQ(logged_since("good", before, 1).size(), 1u);
    }
}

// A tear-down ends a handshake that waits within about 10 ms, and nothing follows it.
TEST_F(TlsDownload, TearDownDuringAHandshakeReturnsInTimeAndRaisesNothingAfter) {
    ScriptServer relay;
    relay.add(Step{.deaf = true});
    TaskParam p = param(https(kHost, relay.port(), "/file"));
    p.connectTimeout = 60000;
    p.stopWait = 500;
    Download d;
    ASSERT_TRUE(add_task(d, p));
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (relay.connections() == 0 && Clock::now() < until) {
        std::this_thread::sleep_for(milliseconds(5));
    }
    std::this_thread::sleep_for(milliseconds(200));  // the hello is out, the queue delivered
    const auto started = Clock::now();
    tear_down(d);
    EXPECT_LT(Clock::now() - started, milliseconds(500 + 100));
    ASSERT_TRUE(test::wait_workers());
    EXPECT_EQ(Recorder::get().codes(), (V{5}));
    EXPECT_FALSE(file_exists());
}

// 307 and 308 are followed over TLS as 301 and 302 are, and never down to http.
TEST_F(TlsDownload, EveryRedirectStatusIsFollowedOverTlsButNeverDown) {
    const std::uint16_t good = port_of("GOOD");
    const std::size_t before = logged("good").size();
    run(param(https(kHost, good, "/r307")));
    expect_whole_file();
    const auto lines = logged_since("good", before, 3);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].status, 307);
    EXPECT_EQ(lines[1].status, 308);
    EXPECT_EQ(lines[1].request(), "GET /r308 HTTP/1.1");
    EXPECT_EQ(lines[2].status, 200);
    EXPECT_EQ(lines[2].request(), "GET /file HTTP/1.1");

    reset();
    const std::size_t plain_before = logged("plain").size();
    run(param(https(kHost, good, "/to-plain-307")));
    expect_failed_at_once("down to http");
    EXPECT_EQ(logged("plain").size(), plain_before) << "a request in plain text";
}

// A busy server over TLS, directly and in a proxy's tunnel: each 503 with its Retry-After is
// waited for and counted as a retry, then the file comes whole; a drop after it is continued
// with the server's version.
TEST_F(TlsDownload, ABusyServerIsWaitedForOverTls) {
    const std::uint16_t busy = port_of("BUSY");
    const std::string name = std::to_string(Clock::now().time_since_epoch().count());
    struct Case {
        const char* name;
        bool through_proxy;
        std::size_t cut;
    };
    const Case cases[] = {
        {"directly", false, std::string::npos},
        {"then a drop", false, 300000},
        {"in a tunnel", true, std::string::npos},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        const std::string target = "/busy/2/" + name + "-" + std::to_string(&c - cases);
        ScriptServer relay;
        const std::uint16_t port = c.through_proxy ? busy : relay.port();
        const std::string authority = std::string(kHost) + ":" + std::to_string(port);
        const std::string connect = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority +
                                    "\r\n" + kUserAgent + "\r\n";
        const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
        // Two busy answers, then the file (cut once in the drop's case, then continued).
        const std::size_t drops = c.cut == std::string::npos ? 0 : 1;
        for (std::size_t i = 0; i < 3 + drops; ++i) {
            Step step = c.through_proxy
                            ? Step{.expect = connect, .head = established, .tunnel_port = busy}
                            : relay_to("BUSY", i == 2 ? c.cut : std::string::npos);
            relay.add(step);
        }
        TaskParam p = param(https(kHost, port, target));
        if (c.through_proxy) {
            p.proxy = relay.host_part();
        }
        run(p);
        EXPECT_EQ(relay.mismatches(), std::vector<std::string>{});
        expect_whole_file();
        const auto retried = Messages::get().at(2);
        ASSERT_EQ(retried.size(), 2u + drops) << joined(retried);
        EXPECT_NE(retried[0].find("HTTP 503, Retry-After: 1"), std::string::npos) << retried[0];
        EXPECT_NE(retried[1].find("HTTP 503, Retry-After: 1"), std::string::npos) << retried[1];
        EXPECT_EQ(relay.connections(), static_cast<int>(3 + drops));
    }
}

// Every countable platform call of an https download fails once in turn (the handshake's
// socket calls among them): the task ends with its events, and once the file exists it always
// completes byte-exact.
TEST_F(TlsDownload, InjectedFaultsNeverCorruptTheFile) {
    const std::string small = pattern(1000);
    const std::string url = https(kHost, port_of("GOOD"), "/small");
    unsigned n = 1;
    for (;; ++n) {
        SCOPED_TRACE(n);
        reset();
        Download d;
        unsigned seen = 0;
        {
            fault::Scope scope(n);
            test::run_task(d, param(url));
            seen = fault::calls();
        }
        const auto codes = Recorder::get().codes();
        if (std::find(codes.begin(), codes.end(), kEventSize) != codes.end()) {
            EXPECT_EQ(codes, (V{5, 6, 3, 16, 8, 4}));
            EXPECT_EQ(Recorder::get().bytes_at_end(), 1000);
            EXPECT_TRUE(file() == small);
        } else {
            EXPECT_EQ(codes, (V{5, 9, 4}));
        }
        if (seen < n) {
            break;  // the armed call was never reached: every call has had its turn
        }
        ASSERT_LT(n, 400u);
    }
    EXPECT_GT(n, 8u);
}

#ifndef _WIN32
// The user's proxy route over TLS, with the system's proxy scripted (natively only; the e2e
// cases run it under Wine): each way opens a tunnel of its own, and a redirect from http to https
// takes the proxy the user's proxy configuration name for https.
class TlsOnTheUsersRoute : public TlsDownload {
  protected:
    void TearDown() override {
        platform::testing::clear_system_proxy();
        TlsDownload::TearDown();
    }
    TaskParam param(const std::string& url) {
        TaskParam p = TlsDownload::param(url);
        p.systemProxy = true;
        return p;
    }
};

std::string connect_to(const std::string& authority) {
    return "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n" + kUserAgent +
           "\r\n";
}

constexpr char kEstablished[] = "HTTP/1.1 200 Connection established\r\n\r\n";

TEST_F(TlsOnTheUsersRoute, TheScriptsNextProxyOpensTheTunnelWhenOneCantBeReached) {
    testing::set_retry_wait_ms(5000);  // a wait would show
    const std::uint16_t good = port_of("GOOD");
    const std::string authority = std::string(kHost) + ":" + std::to_string(good);
    const std::uint16_t dead = test::unused_port();
    ScriptServer tunnel;
    tunnel.add(Step{.expect = connect_to(authority), .head = kEstablished, .tunnel_port = good});
    platform::UserProxyConfig s;
    s.config_script = "http://wpad.invalid/proxy.pac";
    platform::testing::script_system_proxy(s, [&](const std::string&) {
        platform::testing::ScriptedAnswer a;
        a.answer.proxies =
            "PROXY 127.0.0.1:" + std::to_string(dead) + "; PROXY " + tunnel.host_part();
        return a;
    });
    const std::size_t before = logged("good").size();
    const auto started = Clock::now();
    run(param(https(kHost, good, "/file")));
    EXPECT_LT(Clock::now() - started, milliseconds(3000));
    EXPECT_EQ(tunnel.mismatches(), std::vector<std::string>{});
    EXPECT_EQ(tunnel.connections(), 1) << "the package came another way";
    expect_whole_file();
    const auto lines = logged_since("good", before, 1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].request(), "GET /file HTTP/1.1");
}

TEST_F(TlsOnTheUsersRoute, ARedirectToHttpsTakesTheProxyForHttps) {
    const std::uint16_t good = port_of("GOOD");
    const std::string authority = std::string(kHost) + ":" + std::to_string(good);
    const std::string url = "http://files.invalid:81/soft/a.zip";
    ScriptServer plain;
    plain.add(
        Step{.expect = test::expected_proxy_get(url, "files.invalid:81"),
             .head = "HTTP/1.1 302 Found\r\nLocation: https://" + authority + "/file\r\n\r\n"});
    ScriptServer tunnel;
    tunnel.add(Step{.expect = connect_to(authority), .head = kEstablished, .tunnel_port = good});
    platform::UserProxyConfig s;
    s.proxy = "http=" + plain.host_part() + ";https=" + tunnel.host_part();
    platform::testing::script_system_proxy(s, nullptr);
    const std::size_t before = logged("good").size();
    run(param(url));
    EXPECT_EQ(plain.mismatches(), std::vector<std::string>{});
    EXPECT_EQ(tunnel.mismatches(), std::vector<std::string>{});
    EXPECT_EQ(plain.connections(), 1);
    EXPECT_EQ(tunnel.connections(), 1);
    expect_whole_file();
    const auto lines = logged_since("good", before, 1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].request(), "GET /file HTTP/1.1");
    EXPECT_EQ(lines[0].host(), authority);
}
#endif

}  // namespace
}  // namespace zr::download

namespace zr::download {
namespace {

// The delta over TLS: nginx's releases in delta/, the kept one copied beside the package file.
class TlsDelta : public TlsDownload {
  protected:
    void SetUp() override {
        TlsDownload::SetUp();
        releases_ = test::utf8_path(host_path(env("ZR_DELTA_DIR")));
        ASSERT_TRUE(fs::exists(releases_ / "one.zip")) << "run under delta_releases.py --then";
        fs::copy_file(releases_ / "kept.zip", kept());
        plan_ = std::make_unique<test::Planned>(kept(), releases_ / "one.zip");
        ASSERT_TRUE(plan_->delta()) << plan_->why();
        ASSERT_GE(plan_->range_requests(), 1u);
    }
    fs::path kept() const { return dir_ / "zrvideo.prev.zip"; }
    TaskParam delta_param(const std::string& url) {
        TaskParam p = param(url);
        p.keptPackage = test::kept_package_at(kept());
        return p;
    }
    // The task ended with exactly the new package, told by one size event.
    void expect_the_package() const {
        const std::string bytes = read_file(releases_ / "one.zip");
        EXPECT_EQ(Recorder::get().codes(), (V{5, 6, 3, 16, 8, 4}));
        EXPECT_EQ(Recorder::get().firsts_of(kEventSize),
                  V{static_cast<std::int32_t>(bytes.size())});
        EXPECT_EQ(Recorder::get().bytes_at_end(), static_cast<std::int32_t>(bytes.size()));
        EXPECT_TRUE(file() == bytes) << "not the new package";
    }
    // nginx's lines: the plan's requests, each a 206 of its range, all but the first with the
    // first answer's version; then, when given, the whole package in the plain form.
    void expect_the_plan(const std::vector<Logged>& lines, bool then_whole) const {
        const std::vector<std::string> ranges = plan_->ranges();
        ASSERT_EQ(lines.size(), ranges.size() + (then_whole ? 1 : 0));
        for (std::size_t i = 0; i < ranges.size(); ++i) {
            EXPECT_EQ(lines[i].status, 206) << i;
            EXPECT_EQ(lines[i].request(), "GET /delta/one.zip HTTP/1.1");
            EXPECT_EQ(lines[i].range(), ranges[i]) << i;
            EXPECT_EQ(lines[i].if_range() == "-", i == 0) << i << ": " << lines[i].if_range();
        }
        if (then_whole) {
            EXPECT_EQ(lines.back().status, 200);
            EXPECT_EQ(lines.back().range(), "-");
        }
    }

    fs::path releases_;
    std::unique_ptr<test::Planned> plan_;
};

TEST_F(TlsDelta, OnlyWhatChangedIsFetchedOverTls) {
    const std::size_t before = logged("good").size();
    run(delta_param(https(kHost, port_of("GOOD"), "/delta/one.zip")));
    expect_the_package();
    expect_the_plan(logged_since("good", before, plan_->requests()), false);
}

// A kept package whose copied bytes are not what it said: the proof refuses the rebuilt file,
// and the whole package follows over TLS.
TEST_F(TlsDelta, ARebuiltFileThatFailsTheProofIsFetchedWholeOverTls) {
    const download::DeltaPiece* piece = plan_->first_kept();
    ASSERT_NE(piece, nullptr);
    {
        const auto at = static_cast<std::streamoff>(piece->kept_offset + piece->length / 2);
        std::fstream f(kept(), std::ios::binary | std::ios::in | std::ios::out);
        f.seekg(at);
        const char c = static_cast<char>(f.get());
        f.seekp(at);
        f.put(static_cast<char>(c ^ 0x10));
    }
    const std::size_t before = logged("good").size();
    run(delta_param(https(kHost, port_of("GOOD"), "/delta/one.zip")));
    expect_the_package();
    expect_the_plan(logged_since("good", before, plan_->requests() + 1), true);
}

// Through the user's proxy: a CONNECT tunnel for each request of the delta.
TEST_F(TlsDelta, EachRequestOfTheDeltaGoesThroughAProxysTunnel) {
    const std::uint16_t good = port_of("GOOD");
    const std::string authority = std::string(kHost) + ":" + std::to_string(good);
    const std::string connect =
        "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n" + kUserAgent + "\r\n";
    ScriptServer proxy;
    for (std::size_t i = 0; i < plan_->requests(); ++i) {
        proxy.add(Step{.expect = connect,
                       .head = "HTTP/1.1 200 Connection established\r\n\r\n",
                       .tunnel_port = good});
    }
    const std::size_t before = logged("good").size();
    TaskParam p = delta_param(https(kHost, good, "/delta/one.zip"));
    p.proxy = "127.0.0.1:" + std::to_string(proxy.port());
    run(p);
    EXPECT_EQ(proxy.mismatches(), std::vector<std::string>{});
    EXPECT_TRUE(proxy.done());
    expect_the_package();
    expect_the_plan(logged_since("good", before, plan_->requests()), false);
}

}  // namespace
}  // namespace zr::download
