// The system proxy's Win32 side under Wine. The user's proxy configuration is written where
// Windows keeps it (DefaultConnectionSettings), under a key of this process's own that stands in
// for HKEY_CURRENT_USER, so that no other process of the session sees it.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "download/proxy_route.h"
#include "download/system_proxy.h"
#include "platform/proxy.h"
#include "platform/win32/wide.h"
#include "script_server.h"

// Steps are written with designated initializers that name only what a case needs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace zr::platform {
namespace {

using test::ScriptServer;
using test::Step;
using Clock = std::chrono::steady_clock;

// Relative to HKEY_CURRENT_USER, so the same path lands under kOwnUser once SetUp has redirected
// that root.
constexpr wchar_t kConnections[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
constexpr wchar_t kOwnUser[] = L"Software\\Zelvar\\zrupdater-proxy-test";

// Flags of the configuration record.
constexpr std::uint32_t kDirect = 1;
// The flags are bits and combine: kDirect | kProxy is 3, and adding kAutoDetect makes 11.
constexpr std::uint32_t kProxy = 2;
constexpr std::uint32_t kScript = 4;
constexpr std::uint32_t kAutoDetect = 8;

// The record as the system's Internet Options write it: a version, a counter, the flags, then
// the proxy, the bypass list and the script's address, each as a length and its bytes.
std::vector<BYTE> settings_record(std::uint32_t flags, const std::string& proxy,
                                  const std::string& bypass, const std::string& script) {
    std::vector<BYTE> out;
    // Low byte first, whatever the host's order: 0x46 goes out as 46 00 00 00.
    auto put32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            out.push_back(static_cast<BYTE>(v >> (8 * i)));
        }
    };
    // The length counts bytes and no terminator follows: "p:8080" becomes 06 00 00 00 and six
    // characters, an empty text just four zero bytes. All three texts are therefore written even
    // when empty, or the later ones would be read from the wrong place.
    auto put_text = [&](const std::string& s) {
        put32(static_cast<std::uint32_t>(s.size()));
        out.insert(out.end(), s.begin(), s.end());
    };
    put32(0x46);
    put32(1);
    put32(flags);
    put_text(proxy);
    put_text(bypass);
    put_text(script);
    out.resize(out.size() + 32, 0);  // what follows in the system's record
    return out;
}

class ProxyConfigTest : public ::testing::Test {
  protected:
    // Clears what an interrupted run may have left, then creates the key and redirects to it. The
    // redirection comes last because the calls before it must still reach the real user root.
    void SetUp() override {
        ::RegDeleteTreeW(HKEY_CURRENT_USER, kOwnUser);
        ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, kOwnUser, 0, nullptr, 0, KEY_ALL_ACCESS,
                                    nullptr, &own_, nullptr),
                  ERROR_SUCCESS);
        ASSERT_EQ(::RegOverridePredefKey(HKEY_CURRENT_USER, own_), ERROR_SUCCESS);
    }
    // Passing null restores the real root. That has to precede the deletion, whose path would
    // otherwise be looked up inside the private key itself.
    void TearDown() override {
        ::RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
        ::RegCloseKey(own_);
        ::RegDeleteTreeW(HKEY_CURRENT_USER, kOwnUser);
    }
    // Replaces the value left by an earlier case. A failed ASSERT here leaves only this helper;
    // the calling test goes on to its own checks.
    void write(const std::vector<BYTE>& record) {
        HKEY key = nullptr;
        ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, kConnections, 0, nullptr, 0, KEY_SET_VALUE,
                                    nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        ::RegSetValueExW(key, L"DefaultConnectionSettings", 0, REG_BINARY, record.data(),
                         static_cast<DWORD>(record.size()));
        ::RegCloseKey(key);
    }
    HKEY own_ = nullptr;
};

// First in the file: nothing before it has asked for the configuration.
TEST(WinHttp, IsLoadedOnFirstUseFromTheSystemFolder) {
    EXPECT_EQ(::GetModuleHandleW(L"winhttp.dll"), nullptr) << "loaded at start-up";
    UserProxyConfig s;
    static_cast<void>(read_user_proxy_config(s));
    HMODULE module = ::GetModuleHandleW(L"winhttp.dll");
    ASSERT_NE(module, nullptr);
    wchar_t path[MAX_PATH];
    const DWORD n = ::GetModuleFileNameW(module, path, MAX_PATH);
    wchar_t system[MAX_PATH];
    const UINT m = ::GetSystemDirectoryW(system, MAX_PATH);
    EXPECT_EQ(
        ::CompareStringOrdinal(path, static_cast<int>(n),
                               (std::wstring(system, m) + L"\\winhttp.dll").c_str(), -1, TRUE),
        CSTR_EQUAL)
        << win32::narrow(path);
}

TEST_F(ProxyConfigTest, TheUsersConfigurationAsTheSystemKeepsIt) {
    struct Case {
        const char* name;
        std::vector<BYTE> record;
        UserProxyConfig expected;
    };
    const Case cases[] = {
        {"static per scheme, bypass list",
         settings_record(kDirect | kProxy, "https=10.0.0.2:443;http=10.0.0.1:3128",
                         "<local>;*.corp.example", ""),
         {false, "", "https=10.0.0.2:443;http=10.0.0.1:3128", "<local>;*.corp.example"}},
        {"a proxy written but not in use",
         settings_record(kDirect, "10.0.0.1:3128", "", ""),
         {false, "", "", ""}},
        {"configuration script",
         settings_record(kDirect | kScript, "", "", "http://wpad/p.pac"),
         {false, "http://wpad/p.pac", "", ""}},
        {"auto-detection and a static proxy",
         settings_record(kDirect | kProxy | kAutoDetect, "p:8080", "", ""),
         {true, "", "p:8080", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write(c.record);
        UserProxyConfig s;
        ASSERT_TRUE(read_user_proxy_config(s).ok());
        EXPECT_EQ(s.auto_detect, c.expected.auto_detect);
        EXPECT_EQ(s.config_script, c.expected.config_script);
        EXPECT_EQ(s.proxy, c.expected.proxy);
        EXPECT_EQ(s.bypass, c.expected.bypass);
    }
}

// Each case its own script address: the system keeps a script it fetched for a minute.
std::string script_url(const ScriptServer& server, const char* name) {
    return server.base() + "/" + name + ".pac";
}

Step script(const std::string& body, int delay_ms = 0) {
    return Step{.head = ScriptServer::ok_head(
                    body.size(), "Content-Type: application/x-ns-proxy-autoconfig\r\n"),
                .body = body,
                .delay_ms = delay_ms};
}

// Only the subject of the look-up; the scripts are served from another address. The "by-host"
// script depends on its text: the host matches 127.* and the path is found at index 22, which is
// above 0.
constexpr char kUrl[] = "http://127.0.0.1:18080/soft/zrvideo.zip";

std::atomic<bool> never{false};

// The look-up's answer as the route reads it. The system's newer look-up (Windows 8 and later)
// gives the script's whole list; the older one (Windows 7, Wine) its proxies without DIRECT, or
// Wine's first proxy alone; the route ends in direct where the older one left it out.
download::ProxyRoute route_of(const std::string& url, const UserProxyConfig& s,
                              const Status& looked_up, const ProxyAnswer& answer) {
    download::ProxyLookup lookup{looked_up, answer};
    return download::route_from_config(url, s, Status(), &lookup);
}

TEST(ProxyLookUp, TheScriptNamesTheProxyOrDirect) {
    using download::ProxyEntry;
    struct Case {
        const char* name;
        std::string pac;
        std::vector<ProxyEntry> entries;
    };
    const Case cases[] = {
        // Wine's look-up, and Windows 7's, end this one in a direct entry of the route's own.
        {"proxy",
         "function FindProxyForURL(url, host) { return \"PROXY 127.0.0.1:18081\"; }",
         {ProxyEntry{"127.0.0.1:18081"}}},
        {"by-host",
         "function FindProxyForURL(url, host) {\n"
         "  if (shExpMatch(host, \"127.*\") && url.indexOf(\"/soft/zrvideo.zip\") > 0)\n"
         "    return \"PROXY corp-proxy:3128; DIRECT\";\n"
         "  return \"DIRECT\"; }",
         {ProxyEntry{"corp-proxy:3128"}, ProxyEntry{}}},
        {"direct", "function FindProxyForURL(url, host) { return \"DIRECT\"; }", {ProxyEntry{}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptServer server;
        server.add(script(c.pac));
        UserProxyConfig s;
        s.config_script = script_url(server, c.name);
        ProxyAnswer answer;
        const Status looked_up = look_up_proxy(kUrl, s, 5000, never, answer);
        ASSERT_TRUE(looked_up.ok()) << looked_up.message();
        // The route begins with the script's entries; only a direct one of the route's own may
        // follow them.
        std::vector<ProxyEntry> entries = route_of(kUrl, s, looked_up, answer).entries;
        if (entries.size() == c.entries.size() + 1 && entries.back().direct()) {
            entries.pop_back();
        }
        EXPECT_EQ(entries, c.entries) << "answer: " << answer.proxies;
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].rfind("GET /" + std::string(c.name) + ".pac HTTP/1.1\r\n", 0), 0u)
            << requests[0];
    }
}

// "PROXY a; PROXY b; DIRECT": the first proxy first and direct last, whichever look-up the
// system has; the second proxy between them where the system keeps it.
TEST(ProxyLookUp, AScriptsListKeepsItsOrder) {
    ScriptServer server;
    server.add(
        script("function FindProxyForURL(u, h) { return "
               "\"PROXY first.corp:3128; PROXY second.corp:8080; DIRECT\"; }"));
    UserProxyConfig s;
    s.config_script = script_url(server, "list");
    ProxyAnswer answer;
    const Status looked_up = look_up_proxy(kUrl, s, 5000, never, answer);
    ASSERT_TRUE(looked_up.ok()) << looked_up.message();
    const download::ProxyRoute route = route_of(kUrl, s, looked_up, answer);
    SCOPED_TRACE(route.why);
    ASSERT_GE(route.entries.size(), 2u);
    ASSERT_LE(route.entries.size(), 3u);
    EXPECT_EQ(route.entries.front().proxy, "first.corp:3128");
    EXPECT_TRUE(route.entries.back().direct());
    if (route.entries.size() == 3) {
        EXPECT_EQ(route.entries[1].proxy, "second.corp:8080");
    }
}

TEST(ProxyLookUp, AScriptThatCannotBeHadIsAFailure) {
    ScriptServer server;
    server.add(Step{.head = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"});
    UserProxyConfig s;
    s.config_script = script_url(server, "missing");
    ProxyAnswer answer;
    const Status looked_up = look_up_proxy(kUrl, s, 5000, never, answer);
    EXPECT_EQ(looked_up.kind(), ErrorKind::kNetwork);
    EXPECT_NE(looked_up.error().os_code, 0u);
    EXPECT_TRUE(answer.proxies.empty());

    UserProxyConfig none;
    EXPECT_EQ(look_up_proxy(kUrl, none, 5000, never, answer).kind(), ErrorKind::kUnsupported);
}

TEST(ProxyLookUp, GivesUpAtItsLimitAndDropsTheLateAnswer) {
    ScriptServer server;
    server.add(script("function FindProxyForURL(u, h) { return \"PROXY late:1\"; }", 3000));
    UserProxyConfig s;
    s.config_script = script_url(server, "slow");
    ProxyAnswer answer;
    const auto start = Clock::now();
    const Status looked_up = look_up_proxy(kUrl, s, 1000, never, answer);
    const auto waited = Clock::now() - start;
    EXPECT_EQ(looked_up.kind(), ErrorKind::kNetwork);
    EXPECT_EQ(looked_up.error().os_code, static_cast<std::uint32_t>(ERROR_TIMEOUT));
    EXPECT_TRUE(answer.proxies.empty());
    EXPECT_GE(waited, std::chrono::milliseconds(900));
    EXPECT_LT(waited, std::chrono::milliseconds(2500));  // not the script's 3 s
    // The late answer lands in the look-up's own state, which outlives this call.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_TRUE(server.done());
    EXPECT_TRUE(answer.proxies.empty());
}

// A tear-down while the system looks the proxy up: the connection is free within steps of
// 10 ms, whatever the script's server does.
TEST(ProxyLookUp, AStopEndsTheWait) {
    ScriptServer server;
    server.add(script("function FindProxyForURL(u, h) { return \"PROXY late:1\"; }", 3000));
    UserProxyConfig s;
    s.config_script = script_url(server, "stopped");
    std::atomic<bool> stop{false};
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        stop.store(true);
    });
    ProxyAnswer answer;
    const auto start = Clock::now();
    const Status looked_up = look_up_proxy(kUrl, s, 5000, stop, answer);
    const auto waited = Clock::now() - start;
    stopper.join();
    EXPECT_EQ(looked_up.kind(), ErrorKind::kCancelled);
    EXPECT_GE(waited, std::chrono::milliseconds(190));
    EXPECT_LT(waited, std::chrono::milliseconds(1000));
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));  // the server's late answer
    EXPECT_TRUE(server.done());
}

// The route as a connection asks for it: the user's proxy configuration read from where Windows
// keeps it, and the look-up by its configuration script.
TEST_F(ProxyConfigTest, TheRouteFromTheUsersConfigurationScript) {
    ScriptServer server;  // for each fetch: whether the system keeps the script is its own affair
    server.serve_file(
        "function FindProxyForURL(url, host) {\n"
        "  return host == \"eu.cdn.example\" ? \"DIRECT\" : \"PROXY corp-proxy:3128; DIRECT\"; }",
        "Content-Type: application/x-ns-proxy-autoconfig\r\n");
    write(settings_record(kDirect | kProxy | kScript, "static-proxy:80", "",
                          script_url(server, "route")));
    const download::ProxyRoute route = download::SystemProxy().route(kUrl, never);
    EXPECT_EQ(route.kind, download::RouteKind::kScript) << route.why;
    EXPECT_EQ(route.entries,
              (std::vector<download::ProxyEntry>{{"corp-proxy:3128"}, download::ProxyEntry{}}));
    // A redirect's host gets the script's answer for it.
    const download::ProxyRoute cdn =
        download::SystemProxy().route("http://eu.cdn.example/zrvideo.zip", never);
    EXPECT_EQ(cdn.kind, download::RouteKind::kDirect) << cdn.why;
}

}  // namespace
}  // namespace zr::platform
