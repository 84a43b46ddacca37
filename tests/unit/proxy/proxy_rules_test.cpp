// The proxy rules as tables: which entry of a proxy list serves HTTP, which bypass entries cover
// a server, and the choice from the user's settings and the look-up.
#include "download/proxy_rules.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace zr::download {
namespace {

TEST(ProxyList, TheEntryThatServesHttp) {
    struct Case {
        const char* list;
        std::optional<std::string> proxy;
    };
    // 303 characters in all, well formed apart from its length, so only a length limit can reject
    // it. It has a name because the table keeps just a pointer to its characters, and the string
    // must outlive the loop.
    const std::string long_entry = std::string(300, 'a') + ":80";
    // An unusable entry does not end the search: in "http=p1:99999;p2:82" the port is above 65535,
    // so the http entry drops out and the general p2:82 is taken. In the row with a line break,
    // the CR and LF end the entry like other white space, so the text after them cannot travel
    // along into a request header.
    const Case cases[] = {
        {"", std::nullopt},
        {"   ;; ", std::nullopt},
        {"proxy:8080", "proxy:8080"},
        {"proxy", "proxy"},
        {"  proxy.corp:3128  ; ", "proxy.corp:3128"},
        {"http=p1:81;https=p2:82", "p1:81"},
        {"https=p2:82;http=p1:81", "p1:81"},
        {"HTTP=p1:81", "p1:81"},
        {"http=p1:81 https=p2:82", "p1:81"},
        {"https=p2:82;ftp=p3:21", std::nullopt},
        {"socks=s:1080", std::nullopt},
        {"socks=s:1080;general:3128", "general:3128"},
        {"general:3128;http=p1:81", "p1:81"},  // the entry for http wins over the general one
        {"p1:81 p2:82", "p1:81"},
        {"http=http://p1:81/", "p1:81"},
        {"HTTP://p1:81", "p1:81"},
        {"https://p1:443", std::nullopt},  // a proxy spoken to over TLS: not our form
        {"socks5://s:1080;http=socks4://t:1080", std::nullopt},
        {"http=", std::nullopt},
        {"http=:80", std::nullopt},
        {"http=p1:99999;p2:82", "p2:82"},
        {"p1:0", std::nullopt},
        {"p1:8x", std::nullopt},
        {"[::1]:8080", "[::1]:8080"},
        {"p1:81\r\nX-Injected: 1", "p1:81"},
        {"pro\"xy:81", std::nullopt},
        {long_entry.c_str(), std::nullopt},
    };
    // The list is put in the trace because every row fails at the same EXPECT_EQ, and the message
    // would otherwise not tell which row it was.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list);
        EXPECT_EQ(proxy_from_list(c.list, Scheme::kHttp), c.proxy);
    }
}

// For an https address the "https=" entry wins over one for every scheme; the proxy is still
// spoken to in plain HTTP, as CONNECT asks it for the tunnel.
TEST(ProxyList, TheEntryThatServesHttps) {
    // The same shape of table for https. An entry marked for http is never borrowed: "http=p1:81"
    // alone gives nullopt, and "http=p1:81;general:3128" skips to the general entry.
    struct Case {
        const char* list;
        std::optional<std::string> proxy;
    };
    const Case cases[] = {
        {"", std::nullopt},
        {"proxy:8080", "proxy:8080"},
        {"http=p1:81;https=p2:82", "p2:82"},
        {"HTTPS=p2:82 http=p1:81", "p2:82"},
        {"general:3128;https=p2:82", "p2:82"},
        {"http=p1:81", std::nullopt},
        {"http=p1:81;general:3128", "general:3128"},
        {"https=http://p2:82/", "p2:82"},
        {"https=https://p2:443", std::nullopt},
        {"socks=s:1080;ftp=f:21", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list);
        EXPECT_EQ(proxy_from_list(c.list, Scheme::kHttps), c.proxy);
        // A list without '=' marks no entry for one scheme, so both schemes must get the same
        // answer. In this table the empty list and "proxy:8080" reach the check.
        if (std::string_view(c.list).find('=') == std::string_view::npos) {  // for every scheme
            EXPECT_EQ(proxy_from_list(c.list, Scheme::kHttps),
                      proxy_from_list(c.list, Scheme::kHttp));
        }
    }
}

// Patterns are matched against the whole host name without regard to case, and an entry with a
// port covers that port alone. Entries may be separated by semicolons, commas or white space, and
// one that covers the server is enough.
TEST(BypassList, EntriesThatCoverTheServer) {
    struct Case {
        const char* list;
        const char* host;
        std::uint16_t port;
        bool covered;
    };
    // A host of 60 letters with no 'b' in it, for the pattern of many stars that ends in 'b'. The
    // answer is plainly false, but a matcher that tries each way of sharing the letters among the
    // stars would take extremely long to reach it.
    const std::string many_a(60, 'a');
    // "*.example.com" and ".example.com" both need something before the dot, so neither covers
    // example.com itself. "<local>" covers names without a dot, yet the row with "::1" keeps IPv6
    // addresses out although they have no dot either. A port that is not a number, as in "host:x",
    // makes the entry cover nothing, whereas "host:*" accepts any port.
    const Case cases[] = {
        {"", "example.com", 80, false},
        {"; ,", "example.com", 80, false},
        {"<local>", "intranet", 80, true},
        {"<LOCAL>", "intranet", 80, true},
        {"<local>", "server.example", 80, false},
        {"<local>", "127.0.0.1", 80, false},
        {"<local>", "::1", 80, false},
        {"*.example.com", "www.example.com", 80, true},
        {"*.example.com", "example.com", 80, false},
        {"*.EXAMPLE.com", "Www.Example.COM", 80, true},
        {".example.com", "a.b.example.com", 80, true},
        {".example.com", "example.com", 80, false},
        {"example.com", "www.example.com", 80, false},
        {"example.com", "EXAMPLE.COM", 80, true},
        {"127.0.0.*", "127.0.0.1", 18080, true},
        {"10.*", "127.0.0.1", 80, false},
        {"*", "anything.at.all", 80, true},
        {"*example*", "my-example-host", 80, true},
        {"a*b*c", "axxbyyc", 80, true},
        {"a*b*c", "axxbyy", 80, false},
        {"*a*a*a*a*a*a*a*a*b", many_a.c_str(), 80, false},
        {"host:8080", "host", 8080, true},
        {"host:8080", "host", 80, false},
        {"host:*", "host", 81, true},
        {"host:x", "host", 80, false},
        {"http://host", "host", 80, true},
        {"http://host/", "host", 80, true},
        {"https://host", "host", 80, false},
        {"[::1]", "::1", 80, true},
        {"[::1]:81", "::1", 80, false},
        {"foo;bar, baz\tqux", "baz", 80, true},
        {"foo;bar, baz\tqux", "ba", 80, false},
        {"*.example.com;<local>", "intranet", 80, true},
    };
    for (const Case& c : cases) {
        // The first operand must be a std::string, since two character pointers cannot be added. A
        // trace reads like "host:8080 / host:80".
        SCOPED_TRACE(std::string(c.list) + " / " + c.host + ":" + std::to_string(c.port));
        EXPECT_EQ(bypass_covers(c.list, c.host, c.port), c.covered);
    }
}

// An entry's scheme names the addresses it covers; one without covers both.
TEST(BypassList, AnEntrysSchemeNamesTheAddressesItCovers) {
    struct Case {
        const char* list;
        Scheme scheme;
        std::uint16_t port;
        bool covered;
    };
    const Case cases[] = {
        {"update.example", Scheme::kHttps, 443, true},
        {"*.example", Scheme::kHttps, 443, true},
        {"https://update.example", Scheme::kHttps, 443, true},
        {"HTTPS://update.example:443", Scheme::kHttps, 443, true},
        {"https://update.example", Scheme::kHttp, 80, false},
        {"http://update.example", Scheme::kHttps, 443, false},
        {"update.example:443", Scheme::kHttps, 443, true},
        {"update.example:80", Scheme::kHttps, 443, false},
        {"ftp://update.example", Scheme::kHttps, 443, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.list) + " / " + std::to_string(c.port));
        EXPECT_EQ(bypass_covers(c.list, "update.example", c.port, c.scheme), c.covered);
    }
}

TEST(ProxySettings, AutoDetectionOrAScriptAskForTheLookUp) {
    platform::UserProxySettings s;
    EXPECT_FALSE(wants_lookup(s));
    // A fixed proxy with a bypass list can be applied without asking anyone, so these two fields
    // must not set off a look-up.
    s.proxy = "p:1";
    s.bypass = "<local>";
    EXPECT_FALSE(wants_lookup(s));
    // The fixed proxy is still set here, which shows that it does not suppress the look-up once
    // detection is on.
    s.auto_detect = true;
    EXPECT_TRUE(wants_lookup(s));
    // Switched off again so that the script address is the only possible reason for the next
    // answer.
    s.auto_detect = false;
    s.config_script = "http://wpad/proxy.pac";
    EXPECT_TRUE(wants_lookup(s));
}

// Fills in just the fixed proxy and its bypass list; the detection flag and script address keep
// their defaults. The tests below hand choose_proxy the look-up result directly, so those two are
// not needed.
platform::UserProxySettings settings(const char* proxy, const char* bypass = "") {
    platform::UserProxySettings s;
    s.proxy = proxy;
    s.bypass = bypass;
    return s;
}

// A look-up that succeeded: its status stays as default-constructed. With named false the answer
// is "go direct", which is a valid result and not a failure.
ProxyLookup answered(bool named, const char* proxy = "", const char* bypass = "") {
    ProxyLookup l;
    l.answer.named = named;
    l.answer.proxy = proxy;
    l.answer.bypass = bypass;
    return l;
}

// A look-up that gave no answer: only the status is set. Its message and system error number
// appear again in the text expected by SaysWhyInOneLine.
ProxyLookup failed() {
    ProxyLookup l;
    l.status = Status(ErrorKind::kNetwork, "no answer within 5000 ms", 1460);
    return l;
}

TEST(ProxyChoice, FromTheSettingsAndTheLookUp) {
    constexpr char kUrl[] = "http://127.0.0.1:18080/soft/zrvideo.zip";
    constexpr char kHttpsUrl[] = "https://update.example/soft/zrvideo.zip";
    // An empty lookup means that none was made, which differs from one that was made and failed.
    // The expected proxy is empty for each route that uses none.
    struct Case {
        const char* name;
        std::string url;
        platform::UserProxySettings settings;
        std::optional<ProxyLookup> lookup;
        ProxyRoute route;
        std::string proxy;
    };
    const Case cases[] = {
        {"no settings", kUrl, settings(""), std::nullopt, ProxyRoute::kDirect, ""},
        {"static", kUrl, settings("p:3128"), std::nullopt, ProxyRoute::kStatic, "p:3128"},
        {"per scheme", kUrl, settings("https=s:1;http=h:2"), std::nullopt, ProxyRoute::kStatic,
         "h:2"},
        {"none for http", kUrl, settings("https=s:1"), std::nullopt, ProxyRoute::kDirect, ""},
        {"bypassed", kUrl, settings("p:3128", "<local>;127.0.0.*"), std::nullopt,
         ProxyRoute::kBypassed, ""},
        {"bypass list for others", kUrl, settings("p:3128", "<local>;*.corp"), std::nullopt,
         ProxyRoute::kStatic, "p:3128"},
        {"https address", kHttpsUrl, settings("p:3128"), std::nullopt, ProxyRoute::kStatic,
         "p:3128"},
        {"https, per scheme", kHttpsUrl, settings("http=h:2;https=s:1"), std::nullopt,
         ProxyRoute::kStatic, "s:1"},
        {"https, none for it", kHttpsUrl, settings("http=h:2"), std::nullopt, ProxyRoute::kDirect,
         ""},
        {"https, bypassed", kHttpsUrl, settings("p:3128", "<local>;*.example"), std::nullopt,
         ProxyRoute::kBypassed, ""},
        {"https, bypassed for http only", kHttpsUrl, settings("p:3128", "http://update.example"),
         std::nullopt, ProxyRoute::kStatic, "p:3128"},
        {"https, look-up names one", kHttpsUrl, settings(""), answered(true, "q:8080"),
         ProxyRoute::kLookedUp, "q:8080"},
        {"ftp address", "ftp://update.example/soft/zrvideo.zip", settings("p:3128"), std::nullopt,
         ProxyRoute::kNotHttp, ""},
        {"look-up names one", kUrl, settings("p:3128"), answered(true, "q:8080"),
         ProxyRoute::kLookedUp, "q:8080"},
        {"look-up names several", kUrl, settings(""), answered(true, "q:8080;r:8080"),
         ProxyRoute::kLookedUp, "q:8080"},
        {"look-up says direct", kUrl, settings("p:3128"), answered(false),
         ProxyRoute::kLookedUpDirect, ""},
        {"look-up's bypass covers", kUrl, settings("p:3128"), answered(true, "q:8080", "127.*"),
         ProxyRoute::kLookedUpDirect, ""},
        {"look-up names socks only", kUrl, settings(""), answered(true, "socks=s:1080"),
         ProxyRoute::kLookedUpDirect, ""},
        {"look-up failed, static holds", kUrl, settings("p:3128"), failed(), ProxyRoute::kStatic,
         "p:3128"},
        {"look-up failed, static bypassed", kUrl, settings("p:3128", "127.0.0.1"), failed(),
         ProxyRoute::kBypassed, ""},
        {"look-up failed, nothing else", kUrl, settings(""), failed(), ProxyRoute::kDirect, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The pointer leads into the table row, which outlives the call; null stands for no
        // look-up. The default Status says that the settings were read without error.
        const ProxyChoice choice =
            choose_proxy(c.url, c.settings, Status(), c.lookup ? &*c.lookup : nullptr);
        EXPECT_EQ(choice.route, c.route);
        EXPECT_EQ(choice.proxy, c.proxy);
        // True for a failed look-up as well: it records that one was made, not that it helped.
        EXPECT_EQ(choice.looked_up, c.lookup.has_value());
        if (c.lookup) {
            EXPECT_EQ(choice.lookup.kind(), c.lookup->status.kind());
        }
    }
}

TEST(ProxyChoice, SaysWhyInOneLine) {
    constexpr char kUrl[] = "http://127.0.0.1:18080/soft/zrvideo.zip";
    struct Case {
        ProxyChoice choice;
        const char* text;
    };
    // Needs a name because choose_proxy takes the look-up by address.
    const ProxyLookup lost = failed();
    // The choices are made while the table is built, so the loop tests the wording alone. A failed
    // look-up or failed reading of the settings does not replace the reason for going direct; it
    // is appended after a semicolon.
    const Case cases[] = {
        {choose_proxy(kUrl, settings("p:3128"), Status(), nullptr),
         "proxy p:3128 from the user's settings"},
        {choose_proxy(kUrl, settings("p:3128", "127.*"), Status(), nullptr),
         "direct: the bypass list covers 127.0.0.1"},
        {choose_proxy(kUrl, settings(""), Status(), nullptr),
         "direct: no proxy for http in the user's settings"},
        {choose_proxy(kUrl, settings(""), Status(), &lost),
         "direct: no proxy for http in the user's settings; the look-up failed: network error: "
         "no answer within 5000 ms (os error 1460)"},
        {choose_proxy(kUrl, settings(""), Status(ErrorKind::kIo, "reading", 2), nullptr),
         "direct: no proxy for http in the user's settings; reading the settings failed: i/o "
         "error: reading (os error 2)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(describe(c.choice), c.text);
    }
    // The scheme named in the sentence comes from the address: the settings do hold a proxy, but
    // for http only.
    EXPECT_EQ(describe(choose_proxy("https://update.example/soft/zrvideo.zip", settings("http=h:2"),
                                    Status(), nullptr)),
              "direct: no proxy for https in the user's settings");
    // A usable fixed proxy is set, so the address scheme is the sole reason for going direct.
    EXPECT_EQ(describe(choose_proxy("ftp://update.example/soft/zrvideo.zip", settings("p:3128"),
                                    Status(), nullptr)),
              "direct: the proxy form serves http:// and https:// addresses only");
    const ProxyLookup named = answered(true, "q:8080");
    EXPECT_EQ(describe(choose_proxy(kUrl, settings(""), Status(), &named)),
              "proxy q:8080 from the proxy look-up");
}

}  // namespace
}  // namespace zr::download
