// The download service through the proxy that the rules choose for the configuration, named as the
// task's own, against our scripted loopback servers (natively and under Wine): the proxy form of
// the request, the bypassed server reached direct, and a proxy that asks for authentication
// (407), which fails the connection like any other error status. The service asking the user's
// configuration for itself is system_proxy_service_test.cpp.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "../download/recorder.h"
#include "../download/script_server.h"
#include "download/download.h"
#include "download/proxy_route.h"
#include "download/test_seam.h"

// Steps are written with designated initializers that name only what a case needs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace zr::download {
namespace {

namespace fs = std::filesystem;
using test::Recorder;
using test::ScriptServer;
using test::Step;
using V = std::vector<std::int32_t>;

// The zero Content-Length makes the answer complete with its head, so the client has no body to
// wait for.
constexpr char kProxyAuth[] =
    "HTTP/1.1 407 Proxy Authentication Required\r\n"
    "Proxy-Authenticate: Basic realm=\"corp\"\r\nContent-Length: 0\r\n\r\n";

// Builds the exact request text a scripted proxy expects, with the full address in the request
// line instead of a bare path. An extra_line must bring its own CRLF, and its place between
// User-Agent and Proxy-Connection matters to the comparison. The text ends with one CRLF more than
// the blank line that closes the headers.
std::string proxy_get(const std::string& url, const std::string& host_part,
                      const std::string& extra_line = {}) {
    return "GET " + url + " HTTP/1.1\r\nHost: " + host_part +
           "\r\nUser-Agent: Mozilla/4.0 (compatible; MSIE 5.00; Windows 98)\r\n" + extra_line +
           "Proxy-Connection: Keep-Alive\r\n\r\n\r\n";
}

class ProxyTaskTest : public ::testing::Test {
  protected:
    // The recorder is shared by all tests in the process, so codes left from an earlier test must
    // go before a task starts. The short retry wait keeps a test that reconnects quick.
    void SetUp() override {
        dir_ = test::scratch_dir("zr-proxy-");
        Recorder::get().reset();
        testing::set_retry_wait_ms(20);
    }
    // The workers have to finish before the directory goes, because one still running could be
    // writing its file there.
    void TearDown() override {
        EXPECT_TRUE(test::wait_workers());
        fs::remove_all(dir_);
    }

    // The record with the first way of the route for this configuration as its own proxy.
    TaskParam param(const std::string& url, const platform::UserProxyConfig& config) {
        TaskParam p = test::task_param(url, (dir_ / "zrvideo.zip").string(), 2000, 2000);
        const ProxyRoute route = route_from_config(url, config, Status(), nullptr);
        if (!route.entries.front().direct()) {
            p.proxy = route.entries.front().proxy;
        }
        return p;
    }

    fs::path dir_;
};

TEST_F(ProxyTaskTest, StaticConfigurationSendsTheTaskThroughTheProxy) {
    ScriptServer proxy;
    const std::string url = "http://update.zelvar.example/soft/zrvideo.zip";
    proxy.add(Step{.expect = proxy_get(url, "update.zelvar.example"),
                   .head = ScriptServer::ok_head(7),
                   .body = "package"});
    platform::UserProxyConfig s;
    s.proxy = "https=127.0.0.1:9;http=127.0.0.1:" + std::to_string(proxy.port());
    s.bypass = "<local>;*.corp";
    Download d;
    test::run_task(d, param(url, s));
    EXPECT_EQ(proxy.mismatches(), std::vector<std::string>{});
    EXPECT_EQ(Recorder::get().codes(), (V{5, 6, 3, 16, 8, 4}));
    EXPECT_EQ(test::read_file(dir_ / "zrvideo.zip"), "package");
}

TEST_F(ProxyTaskTest, BypassedServerIsReachedDirect) {
    ScriptServer proxy;  // any request here is a mismatch
    ScriptServer server;
    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    server.add(
        Step{.expect = test::expected_get(host, "/soft/zrvideo.zip", server.base() + "/soft"),
             .head = ScriptServer::ok_head(6),
             .body = "direct"});
    platform::UserProxyConfig s;
    s.proxy = "127.0.0.1:" + std::to_string(proxy.port());
    s.bypass = "*.example; 127.0.0.*";
    Download d;
    test::run_task(d, param(server.base() + "/soft/zrvideo.zip", s));
    EXPECT_EQ(server.mismatches(), std::vector<std::string>{});
    EXPECT_EQ(proxy.connections(), 0);
    EXPECT_EQ(test::read_file(dir_ / "zrvideo.zip"), "direct");
}

TEST_F(ProxyTaskTest, ProxyAskingForAuthenticationFailsTheConnectionWithoutRetry) {
    ScriptServer proxy;
    const std::string url = "http://update.zelvar.example/soft/zrvideo.zip";
    proxy.add(Step{.expect = proxy_get(url, "update.zelvar.example"), .head = kProxyAuth});
    platform::UserProxyConfig s;
    s.proxy = "127.0.0.1:" + std::to_string(proxy.port());
    Download d;
    test::run_task(d, param(url, s));
    EXPECT_EQ(proxy.mismatches(), std::vector<std::string>{});
    EXPECT_EQ(Recorder::get().codes(), (V{5, 9, 4}));
    EXPECT_EQ(Recorder::get().last().first, 0);
    EXPECT_EQ(proxy.connections(), 1);  // never retried
    EXPECT_FALSE(fs::exists(dir_ / "zrvideo.zip"));
}

TEST_F(ProxyTaskTest, ProxyAskingForAuthenticationOnTheContinuationEndsTheTaskShort) {
    ScriptServer proxy;
    const std::string url = "http://update.zelvar.example/soft/zrvideo.zip";
    const std::string body = test::random_bytes(30000);
    proxy.add(Step{.expect = proxy_get(url, "update.zelvar.example"),
                   .head = ScriptServer::ok_head(body.size()),
                   .body = body,
                   .close_after = 12000});
    proxy.add(Step{.expect = proxy_get(url, "update.zelvar.example", "Range: bytes=12000-\r\n"),
                   .head = kProxyAuth});
    platform::UserProxyConfig s;
    s.proxy = "127.0.0.1:" + std::to_string(proxy.port());
    Download d;
    test::run_task(d, param(url, s));
    EXPECT_EQ(proxy.mismatches(), std::vector<std::string>{});
    EXPECT_EQ(Recorder::get().codes(), (V{5, 6, 3, 16, 9, 4}));
    EXPECT_EQ(Recorder::get().bytes_at_end(), 12000);
    EXPECT_EQ(proxy.connections(), 2);  // the continuation, then no more
}

}  // namespace
}  // namespace zr::download
