// The user's proxy asked for each address, with the system's proxy scripted as a configuration
// script would answer: the configuration read afresh, the look-up asked for each new address, its
// limit and its stop, and the task's route.
#include "download/system_proxy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/posix/proxy_script.h"
#include "platform/proxy.h"

namespace zr::download {
namespace {

using Clock = std::chrono::steady_clock;
using Entries = std::vector<ProxyEntry>;
using platform::ProxyAnswer;
using platform::testing::ScriptedAnswer;

constexpr char kPackage[] = "http://update.example/soft/zrvideo.zip";
constexpr char kOnTheCdn[] = "https://eu.cdn.example/zrvideo.zip";

ProxyEntry proxy(const char* address) {
    return ProxyEntry{address};
}

platform::UserProxyConfig with_script(const char* static_proxy = "") {
    platform::UserProxyConfig s;
    s.config_script = "http://wpad.example/proxy.pac";
    s.proxy = static_proxy;
    return s;
}

// A script that sends the CDN direct and everything else through two proxies.
ScriptedAnswer by_host(const std::string& url) {
    ScriptedAnswer a;
    a.answer.form = ProxyAnswer::Form::kScript;
    a.answer.proxies = url.find("cdn.example") != std::string::npos
                           ? "DIRECT"
                           : "PROXY a.corp:3128; PROXY b.corp:3128; DIRECT";
    return a;
}

std::chrono::milliseconds since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

class SystemProxyTest : public ::testing::Test {
  protected:
    void TearDown() override { platform::testing::clear_system_proxy(); }
    std::atomic<bool> stop_{false};
};

TEST_F(SystemProxyTest, TheConfigurationIsReadForEachRoute) {
    platform::UserProxyConfig s;
    s.proxy = "p:3128";
    platform::testing::script_system_proxy(s, nullptr);
    EXPECT_EQ(SystemProxy().route(kPackage, stop_).entries,
              (Entries{proxy("p:3128"), ProxyEntry{}}));
    // The user changed the configuration since: the next address sees the change.
    s.proxy = "q:8080";
    s.bypass = "*.cdn.example";
    platform::testing::script_system_proxy(s, nullptr);
    EXPECT_EQ(SystemProxy().route(kPackage, stop_).entries,
              (Entries{proxy("q:8080"), ProxyEntry{}}));
    EXPECT_EQ(SystemProxy().route(kOnTheCdn, stop_).why,
              "direct: the bypass list covers eu.cdn.example");
    EXPECT_TRUE(platform::testing::looked_up_urls().empty());  // nothing asked a look-up
}

TEST_F(SystemProxyTest, TheLookUpIsAskedForEachAddress) {
    platform::testing::script_system_proxy(with_script(), by_host);
    const ProxyRoute package = SystemProxy().route(kPackage, stop_);
    EXPECT_EQ(package.kind, RouteKind::kScript);
    EXPECT_EQ(package.entries, (Entries{proxy("a.corp:3128"), proxy("b.corp:3128"), ProxyEntry{}}));
    const ProxyRoute cdn = SystemProxy().route(kOnTheCdn, stop_);
    EXPECT_EQ(cdn.kind, RouteKind::kDirect);
    EXPECT_EQ(cdn.why, "direct: so says the proxy look-up for eu.cdn.example");
    EXPECT_EQ(platform::testing::looked_up_urls(), (std::vector<std::string>{kPackage, kOnTheCdn}));
}

TEST_F(SystemProxyTest, AFailedLookUpLeavesTheStaticConfiguration) {
    platform::testing::script_system_proxy(with_script("p:3128"), [](const std::string&) {
        ScriptedAnswer a;
        a.status = Status(ErrorKind::kNetwork, "no script at that address", 12167);
        return a;
    });
    const ProxyRoute route = SystemProxy().route(kPackage, stop_);
    EXPECT_EQ(route.kind, RouteKind::kStatic);
    EXPECT_EQ(route.entries, (Entries{proxy("p:3128"), ProxyEntry{}}));
    EXPECT_NE(route.why.find("; the look-up failed: network error: no script at that address"),
              std::string::npos)
        << route.why;
}

// The look-up's own thread may take as long as the system takes; its caller waits no longer
// than the limit, and the late answer goes nowhere.
TEST_F(SystemProxyTest, TheLookUpGivesUpAtItsLimit) {
    platform::testing::script_system_proxy(with_script(), [](const std::string& url) {
        ScriptedAnswer a = by_host(url);
        a.delay_ms = 1500;
        return a;
    });
    ProxyAnswer answer;
    const auto start = Clock::now();
    const Status looked_up = platform::look_up_proxy(kPackage, with_script(), 200, stop_, answer);
    const auto waited = since(start);
    EXPECT_EQ(looked_up.kind(), ErrorKind::kNetwork);
    EXPECT_EQ(looked_up.error().os_code, static_cast<std::uint32_t>(ETIMEDOUT));
    EXPECT_TRUE(answer.proxies.empty());
    EXPECT_GE(waited.count(), 190);
    EXPECT_LT(waited.count(), 1000);  // not the look-up's 1.5 s
}

// A tear-down sets the connection's stop flag while the look-up runs: the connection must be
// free within steps of 10 ms, not after the look-up's 5 s.
TEST_F(SystemProxyTest, AStopEndsTheWaitForTheLookUp) {
    platform::testing::script_system_proxy(with_script("p:3128"), [](const std::string& url) {
        ScriptedAnswer a = by_host(url);
        a.delay_ms = 3000;
        return a;
    });
    std::thread stopper([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        stop_.store(true);
    });
    const auto start = Clock::now();
    const ProxyRoute route = SystemProxy().route(kPackage, stop_);
    const auto waited = since(start);
    stopper.join();
    EXPECT_GE(waited.count(), 95);
    EXPECT_LT(waited.count(), 600);
    EXPECT_EQ(route.kind, RouteKind::kStatic);  // what holds without the look-up's answer
    EXPECT_NE(route.why.find("the look-up failed: cancelled"), std::string::npos) << route.why;
}

// A connection that goes on to a CDN after a look-up that found nothing does not wait for the
// look-up a second time; the static configuration holds for both addresses.
TEST_F(SystemProxyTest, ALookUpThatFailedIsNotAskedAgainByTheSameConnection) {
    int asked = 0;
    platform::testing::script_system_proxy(with_script("p:3128"), [&asked](const std::string&) {
        ++asked;
        ScriptedAnswer a;
        a.status = Status(ErrorKind::kNetwork, "no script found", 12180);
        return a;
    });
    SystemProxy connection;
    EXPECT_EQ(connection.route(kPackage, stop_).kind, RouteKind::kStatic);
    const ProxyRoute cdn = connection.route(kOnTheCdn, stop_);
    EXPECT_EQ(cdn.kind, RouteKind::kStatic);
    EXPECT_EQ(cdn.entries, (Entries{proxy("p:3128"), ProxyEntry{}}));
    EXPECT_NE(cdn.why.find("the look-up failed: network error: for an earlier address: no script "
                           "found (os error 12180)"),
              std::string::npos)
        << cdn.why;
    EXPECT_EQ(asked, 1);
    // A configuration that changed since is asked for; another connection asks for itself.
    platform::testing::script_system_proxy(with_script("q:8080"), by_host);
    EXPECT_EQ(connection.route(kPackage, stop_).kind, RouteKind::kScript);
    EXPECT_EQ(SystemProxy().route(kOnTheCdn, stop_).why,
              "direct: so says the proxy look-up for eu.cdn.example");
}

// A stop is no answer of the system's: the next address asks again. A connection stopped before
// it asks starts no look-up at all.
TEST_F(SystemProxyTest, AStoppedLookUpIsAskedAgain) {
    platform::testing::script_system_proxy(with_script(), by_host);
    SystemProxy connection;
    stop_.store(true);
    EXPECT_NE(connection.route(kPackage, stop_).why.find("the look-up failed: cancelled"),
              std::string::npos);
    stop_.store(false);
    EXPECT_EQ(connection.route(kPackage, stop_).kind, RouteKind::kScript);
    EXPECT_EQ(platform::testing::looked_up_urls(), std::vector<std::string>{kPackage});
}

TEST_F(SystemProxyTest, TheTasksRoute) {
    platform::testing::script_system_proxy(with_script(), by_host);
    SystemProxy system;
    TaskParam p;
    EXPECT_EQ(task_route(p, system, kPackage, stop_).why, "direct: the task names no proxy");
    p.systemProxy = true;
    EXPECT_EQ(task_route(p, system, kPackage, stop_).entries,
              (Entries{proxy("a.corp:3128"), proxy("b.corp:3128"), ProxyEntry{}}));
    EXPECT_EQ(task_route(p, system, kOnTheCdn, stop_).entries, (Entries{ProxyEntry{}}));
    p.proxy = "";  // empty names none
    EXPECT_EQ(task_route(p, system, kPackage, stop_).kind, RouteKind::kScript);
    p.proxy = "10.0.0.1:8080";  // the task's own proxy wins, for every address
    const ProxyRoute named = task_route(p, system, kOnTheCdn, stop_);
    EXPECT_EQ(named.kind, RouteKind::kExplicit);
    EXPECT_EQ(named.entries, (Entries{proxy("10.0.0.1:8080")}));
    EXPECT_EQ(platform::testing::looked_up_urls(),
              (std::vector<std::string>{kPackage, kOnTheCdn, kPackage}));
}

}  // namespace
}  // namespace zr::download
