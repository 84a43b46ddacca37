// The download service on the user's proxy route, with the system's proxy scripted as the user's
// configuration and a configuration script would give it, against our scripted loopback servers: a
// way that can't be reached gives way to the next, one that answers never does, a redirect to
// another server gets that server's route, a slow look-up never holds up a tear-down, and the
// task's own proxy is never left.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../download/recorder.h"
#include "../download/script_server.h"
#include "download/download.h"
#include "download/test_seam.h"
#include "platform/posix/proxy_script.h"
#include "platform/proxy.h"

// Steps are written with designated initializers that name only what a case needs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace zr::download {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using platform::ProxyAnswer;
using platform::UserProxyConfig;
using platform::testing::ScriptedAnswer;
using test::literally;
using test::Messages;
using test::Recorder;
using test::ScriptServer;
using test::Step;
using V = std::vector<std::int32_t>;
using std::chrono::milliseconds;

constexpr char kPackage[] = "http://files.invalid:81/soft/a.zip";
constexpr char kHost[] = "files.invalid:81";

constexpr char kProxyAuth[] =
    "HTTP/1.1 407 Proxy Authentication Required\r\n"
    "Proxy-Authenticate: Basic realm=\"corp\"\r\nContent-Length: 0\r\n\r\n";

std::string on(std::uint16_t port) {
    return "127.0.0.1:" + std::to_string(port);
}

UserProxyConfig with_script() {
    UserProxyConfig s;
    s.config_script = "http://wpad.invalid/proxy.pac";
    return s;
}

// The configuration script answers each address as answer_for says, in its own words.
void script_answers(const UserProxyConfig& config,
                    std::function<std::string(const std::string&)> answer_for,
                    unsigned delay_ms = 0) {
    platform::testing::script_system_proxy(config, [=](const std::string& url) {
        ScriptedAnswer a;
        a.answer.form = ProxyAnswer::Form::kScript;
        a.answer.proxies = answer_for(url);
        a.delay_ms = delay_ms;
        return a;
    });
}

void script_answers(const std::string& answer) {
    script_answers(with_script(), [answer](const std::string&) { return answer; });
}

class SystemProxyTask : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = test::scratch_dir("zr-proxy-route-");
        Recorder::get().reset();
        Messages::get().reset();
        testing::set_retry_wait_ms(20);
    }
    void TearDown() override {
        EXPECT_TRUE(test::wait_workers());
        platform::testing::clear_system_proxy();
        fs::remove_all(dir_);
    }

    // The record as the update window fills it: each request through the user's proxy.
    TaskParam param(const std::string& url) {
        TaskParam p = test::task_param(url, (dir_ / "a.zip").string(), 2000, 2000);
        p.messageHandler = &Messages::handler;
        p.systemProxy = true;
        return p;
    }
    std::string file() const { return test::read_file(dir_ / "a.zip"); }

    fs::path dir_;
};

// The retry waits that were spent, by the diagnostic texts that announce them.
std::size_t waits() {
    std::size_t n = 0;
    for (const std::string& text : Messages::get().at(1)) {
        n += text.find("秒后重试") != std::string::npos ? 1 : 0;
    }
    return n;
}

TEST_F(SystemProxyTask, AScriptsNextProxyIsTakenAtOnceWhenOneCantBeReached) {
    // The product's own wait: an attempt that waited would take seconds.
    testing::set_retry_wait_ms(5000);
    const std::uint16_t dead = test::unused_port();
    ScriptServer live;
    live.add(Step{.expect = test::expected_proxy_get(kPackage, kHost),
                  .head = ScriptServer::ok_head(7),
                  .body = "package"});
    script_answers("PROXY " + on(dead) + "; PROXY " + live.host_part());
    const test::CaseLog log(dir_);
    Download d;
    const auto started = Clock::now();
    test::run_task(d, param(kPackage));
    EXPECT_LT(Clock::now() - started, milliseconds(2000));
    EXPECT_EQ(live.mismatches(), std::vector<std::string>{});
    EXPECT_TRUE(live.done());
    EXPECT_EQ(Recorder::get().codes(), (V{5, 6, 3, 16, 8, 4}));
    EXPECT_EQ(file(), "package");
    EXPECT_EQ(waits(), 0u);
    EXPECT_EQ(platform::testing::looked_up_urls(), std::vector<std::string>{kPackage});
    const std::string dead_at = literally(on(dead));
    const std::string live_at = literally(live.host_part());
    log.expect_in_order({
        "proxy: the proxy look-up's list for files\\.invalid: proxy " + dead_at + ", proxy " +
            live_at,
        "attempt at " + dead_at +
            " \\(entry 1 of 2\\): the proxy could not be reached: .+; retry 1 of 999 at once",
        "proxy " + dead_at + " could not be reached \\(.+\\): the next attempt takes proxy " +
            live_at + " \\(entry 2 of 2\\)",
        "request: GET http://files\\.invalid:81/soft/a\\.zip HTTP/1\\.1 to files\\.invalid:81 "
        "through the proxy " +
            live_at + " \\(entry 2 of 2\\)",
        "the connection completed the file",
    });
}

// A static proxy may be down for a moment: it gets three attempts in a row, the last of which
// gives way to a direct connection at once.
TEST_F(SystemProxyTask, AStaticProxyThatCantBeReachedThreeTimesGivesWayToDirect) {
    const std::uint16_t dead = test::unused_port();
    ScriptServer server;
    const std::string url = server.base() + "/soft/a.zip";
    server.add(Step{
        .expect = test::expected_get(server.host_part(), "/soft/a.zip", server.base() + "/soft"),
        .head = ScriptServer::ok_head(6),
        .body = "direct"});
    UserProxyConfig s;
    s.proxy = on(dead);
    platform::testing::script_system_proxy(s, nullptr);
    const test::CaseLog log(dir_);
    Download d;
    test::run_task(d, param(url));
    EXPECT_EQ(server.mismatches(), std::vector<std::string>{});
    EXPECT_TRUE(server.done());
    EXPECT_EQ(server.connections(), 1);
    EXPECT_EQ(file(), "direct");
    EXPECT_EQ(waits(), 2u) << "the third attempt's move goes at once";
    const std::string dead_at = literally(on(dead));
    const std::string attempt = "attempt at " + dead_at +
                                " \\(entry 1 of 2\\): the proxy could not be "
                                "reached: .+; retry ";
    const std::string turn = "proxy " + dead_at + " could not be reached \\(.+\\)";
    log.expect_in_order({
        "proxy: proxy " + dead_at +
            " from the user's proxy configuration; direct once it can't be reached 3 attempts in a "
            "row",
        attempt + "1 of 999 in [0-9]+ ms",
        turn + ", 1 of 3 attempts in a row before direct",
        attempt + "2 of 999 in [0-9]+ ms",
        turn + ", 2 of 3 attempts in a row before direct",
        attempt + "3 of 999 at once",
        turn + ", 3 attempts in a row: the next attempt takes direct \\(entry 2 of 2\\)",
        "request: GET /soft/a\\.zip HTTP/1\\.1 to " + literally(server.host_part()) +
            " \\(direct, entry 2 of 2\\)",
        "the connection completed the file",
    });
}

// A proxy that answers is the way, whatever it answers: its 407 fails the download, and neither
// the next entry nor the server is tried.
TEST_F(SystemProxyTask, AProxyThatAsksForAPasswordIsNeverSkipped) {
    ScriptServer server;  // any connection here is a way round the proxy
    ScriptServer next;    // as is one here
    const std::string plain = server.base() + "/soft/a.zip";
    const std::string tls = "https://" + server.host_part() + "/soft/a.zip";
    struct Case {
        const char* name;
        std::string url;
        UserProxyConfig config;
        std::string answer;  // the script's; empty: the static configuration
        std::string request;
        std::string why;
    };
    const std::string connect = "CONNECT " + server.host_part() +
                                " HTTP/1.1\r\nHost: " + server.host_part() +
                                "\r\nUser-Agent: Mozilla/4.0 (compatible; MSIE 5.00; Windows "
                                "98)\r\n\r\n";
    for (const bool tunnel : {false, true}) {
        ScriptServer proxy;
        UserProxyConfig s;
        s.proxy = proxy.host_part();
        const Case cases[] = {
            {"static, then direct", tunnel ? tls : plain, s, "",
             tunnel ? connect : test::expected_proxy_get(plain, server.host_part()),
             tunnel ? "the proxy refused: protocol error: proxy answered 407"
                    : "the server's answer is refused: protocol error: HTTP 407"},
            {"the script's first, then its second and direct", tunnel ? tls : plain, with_script(),
             "PROXY " + proxy.host_part() + "; PROXY " + next.host_part() + "; DIRECT",
             tunnel ? connect : test::expected_proxy_get(plain, server.host_part()),
             tunnel ? "the proxy refused: protocol error: proxy answered 407"
                    : "the server's answer is refused: protocol error: HTTP 407"},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (tunnel ? " (https, CONNECT)" : " (http)"));
            Recorder::get().reset();
            const int before = proxy.connections();
            proxy.add(Step{.expect = c.request, .head = kProxyAuth});
            if (c.answer.empty()) {
                platform::testing::script_system_proxy(c.config, nullptr);
            } else {
                script_answers(c.answer);
            }
            const test::CaseLog log(dir_);
            Download d;
            test::run_task(d, param(c.url));
            EXPECT_EQ(proxy.mismatches(), std::vector<std::string>{});
            EXPECT_TRUE(proxy.done());
            EXPECT_EQ(proxy.connections(), before + 1) << "never retried";
            EXPECT_EQ(Recorder::get().codes(), (V{5, 9, 4}));
            EXPECT_FALSE(fs::exists(dir_ / "a.zip"));
            log.expect_in_order({"the connection failed: " + literally(c.why) + ".*"});
        }
    }
    EXPECT_EQ(server.connections(), 0);
    EXPECT_EQ(next.connections(), 0);
}

// The user's rules hold for each server the download is sent to: a redirect to a server that the
// bypass list covers, or that the script sends direct, goes there direct; one to the same server
// keeps the way it has and asks nothing again.
TEST_F(SystemProxyTask, ARedirectToAServerOfAnotherRouteTakesThatRoute) {
    for (const bool by_script : {false, true}) {
        SCOPED_TRACE(by_script ? "the script's answer for each address" : "the bypass list");
        Recorder::get().reset();
        ScriptServer proxy;
        ScriptServer other("127.0.0.2");
        const std::string there = other.base() + "/soft/a.zip";
        proxy.add(Step{.expect = test::expected_proxy_get(kPackage, kHost),
                       .head = "HTTP/1.1 302 Found\r\nLocation: /cdn/a.zip\r\n\r\n"});
        proxy.add(
            Step{.expect = test::expected_proxy_get("http://files.invalid:81/cdn/a.zip", kHost),
                 .head = "HTTP/1.1 307 Temporary Redirect\r\nLocation: " + there + "\r\n\r\n"});
        other.add(Step{
            .expect = test::expected_get(other.host_part(), "/soft/a.zip", other.base() + "/soft"),
            .head = ScriptServer::ok_head(5),
            .body = "there"});
        std::string why;
        if (by_script) {
            script_answers(with_script(), [&](const std::string& url) {
                return url.starts_with("http://files.invalid") ? "PROXY " + proxy.host_part()
                                                               : std::string("DIRECT");
            });
            why = "direct: so says the proxy look-up for 127\\.0\\.0\\.2";
        } else {
            UserProxyConfig s;
            s.proxy = proxy.host_part();
            s.bypass = "<local>; 127.0.0.2";
            platform::testing::script_system_proxy(s, nullptr);
            why = "direct: the bypass list covers 127\\.0\\.0\\.2";
        }
        const test::CaseLog log(dir_);
        Download d;
        test::run_task(d, param(kPackage));
        EXPECT_EQ(proxy.mismatches(), std::vector<std::string>{});
        EXPECT_EQ(other.mismatches(), std::vector<std::string>{});
        EXPECT_TRUE(proxy.done());
        EXPECT_TRUE(other.done());
        EXPECT_EQ(proxy.connections(), 2);
        EXPECT_EQ(Recorder::get().codes(), (V{5, 6, 3, 16, 8, 4}));
        EXPECT_EQ(file(), "there");
        EXPECT_EQ(
            platform::testing::looked_up_urls(),
            by_script ? (std::vector<std::string>{kPackage, there}) : std::vector<std::string>{});
        log.expect_in_order({
            "request: GET http://files\\.invalid:81/cdn/a\\.zip HTTP/1\\.1 to files\\.invalid:81 "
            "through the proxy " +
                literally(proxy.host_part()) + "( \\(entry 1 of 2\\))?",
            "proxy for " + literally(there) + ": " + why,
            "request: GET /soft/a\\.zip HTTP/1\\.1 to " + literally(other.host_part()),
        });
        EXPECT_EQ(log.text().find("proxy for http://files.invalid:81/cdn"), std::string::npos)
            << "the same server's redirect asks nothing again";
        fs::remove(dir_ / "a.zip");
    }
}

// Through a proxy that went away, a continuation takes the next way, whose name is looked up
// afresh, and asks it for the rest of the same version.
TEST_F(SystemProxyTask, AContinuationTakesTheNextWayWhenItsOwnIsGone) {
    // Long enough for the first proxy to be gone before the continuation.
    testing::set_retry_wait_ms(1000);
    const std::string body = test::random_bytes(30000);
    const std::string tag = "ETag: \"v1\"\r\n";
    auto first = std::make_unique<ScriptServer>();
    first->add(Step{.expect = test::expected_proxy_get(kPackage, kHost),
                    .head = ScriptServer::ok_head(body.size(), tag),
                    .body = body,
                    .close_after = 12000});
    const std::string first_at = first->host_part();
    ScriptServer second;
    second.add(Step{.expect = test::expected_proxy_get(
                        kPackage, kHost, "Range: bytes=12000-\r\nIf-Range: \"v1\"\r\n"),
                    .head = "HTTP/1.1 206 Partial Content\r\nContent-Length: 18000\r\n"
                            "Content-Range: bytes 12000-29999/30000\r\n" +
                            tag + "\r\n",
                    .body = body.substr(12000)});
    script_answers("PROXY " + first_at + "; PROXY " + second.host_part());
    // The drop's retry text comes once the first part is stored: then the first proxy goes.
    static ScriptServer* going = nullptr;
    static std::unique_ptr<ScriptServer>* owner = nullptr;
    going = first.get();
    owner = &first;
    TaskParam p = param(kPackage);
    p.messageHandler = [](std::uintptr_t, const char*, const char*, std::int32_t level,
                          std::uintptr_t) {
        if (level == 2 && going != nullptr) {
            going = nullptr;
            owner->reset();
        }
    };
    const test::CaseLog log(dir_);
    Download d;
    test::run_task(d, p);
    EXPECT_EQ(second.mismatches(), std::vector<std::string>{});
    EXPECT_TRUE(second.done());
    EXPECT_TRUE(first == nullptr);
    EXPECT_EQ(Recorder::get().codes(), (V{5, 6, 3, 16, 8, 4}));
    EXPECT_TRUE(file() == body);
    const std::string first_at_re = literally(first_at);
    log.expect_in_order({
        "attempt at " + first_at_re +
            " \\(entry 1 of 2\\): the connection broke: .+; retry 1 of 999 in .+",
        "attempt at " + first_at_re +
            " \\(entry 1 of 2\\): the proxy could not be reached: .+; retry 2 of "
            "999 at once",
        "proxy " + first_at_re + " could not be reached \\(.+\\): the next attempt takes proxy " +
            literally(second.host_part()) + " \\(entry 2 of 2\\)",
        "request: GET .* through the proxy .* \\(entry 2 of 2\\), Range: bytes=12000-, If-Range: "
        "\"v1\"",
        "the connection completed the file",
    });
}

// The look-up may take its seconds; a tear-down meanwhile ends the connection within its steps.
TEST_F(SystemProxyTask, ATearDownDuringASlowLookUpEndsInTime) {
    ScriptServer server;  // reached by nothing: the task ends before it asks
    script_answers(
        with_script(), [](const std::string&) { return std::string("DIRECT"); }, 3000);
    TaskParam p = param(server.base() + "/soft/a.zip");
    p.stopWait = 3000;
    Download d;
    ASSERT_TRUE(add_task(d, p));
    const auto until = Clock::now() + std::chrono::seconds(5);
    while (platform::testing::looked_up_urls().empty() && Clock::now() < until) {
        std::this_thread::sleep_for(milliseconds(2));
    }
    ASSERT_EQ(platform::testing::looked_up_urls().size(), 1u);
    const auto started = Clock::now();
    tear_down(d);
    EXPECT_LT(Clock::now() - started, milliseconds(500)) << "the connection outlived the stop";
    EXPECT_TRUE(test::wait_workers());
    EXPECT_EQ(server.connections(), 0);
    EXPECT_FALSE(fs::exists(dir_ / "a.zip"));
}

// A proxy that the task names is a requirement of the program: never left for another way,
// whatever the user's proxy configuration says, until the connection's retries are used up.
TEST_F(SystemProxyTask, TheTasksOwnProxyIsNeverLeft) {
    testing::set_retry_wait_ms(0);
    const std::uint16_t dead = test::unused_port();
    ScriptServer server;  // a way round the task's proxy would come here
    script_answers("DIRECT");
    TaskParam p = param(server.base() + "/soft/a.zip");
    p.proxy = on(dead);
    const test::CaseLog log(dir_);
    Download d;
    test::run_task(d, p);
    EXPECT_EQ(Recorder::get().codes(), (V{5, 9, 4}));
    EXPECT_EQ(server.connections(), 0);
    EXPECT_EQ(platform::testing::looked_up_urls(), std::vector<std::string>{});
    const std::string dead_at = literally(on(dead));
    EXPECT_EQ(log.numbers("attempt at " + dead_at +
                          ": the proxy could not be reached: .+; retry ([0-9]+) of 999 in .+")
                  .size(),
              999u);
    EXPECT_EQ(log.text().find("could not be reached ("), std::string::npos) << "no move";
    log.expect_in_order({"proxy: proxy " + dead_at + " named by the task",
                         "the connection failed: the proxy could not be reached: .+; 999 retries "
                         "used"});
}

}  // namespace
}  // namespace zr::download
