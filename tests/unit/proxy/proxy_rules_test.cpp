// The texts of the proxy configuration as tables: which entries of a proxy list serve an address's
// scheme, which bypass entries cover a server.
#include "download/proxy_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace zr::download {
namespace {

using List = std::vector<std::string>;

// Rows compare the whole vector, so order and count matter as much as content. Entries for http
// displace general ones wherever they stand, yet several of them are all kept:
// "http=p1:81;g:1;http=p3:83" gives p1:81 and p3:83.
TEST(ProxyList, TheEntriesThatServeHttp) {
    struct Case {
        const char* list;
        List proxies;
    };
    // At 303 characters this entry is expected to be dropped, not cut short. It is built outside
    // the table because a row holds only a const char*, so the string must outlive the loop that
    // reads it.
    const std::string long_entry = std::string(300, 'a') + ":80";
    std::string many;
    List first_sixteen;
    for (int i = 1; i <= 20; ++i) {
        const std::string entry = "p" + std::to_string(i) + ":80";
        many += entry + ";";
        // The expected list stops at p16:80 although the text goes on to p20:80: entries past the
        // sixteenth are dropped, and the earlier ones stay in order.
        if (i <= 16) {
            first_sixteen.push_back(entry);
        }
    }
    // A malformed entry falls out alone and doesn't count as one for the scheme: in
    // "http=p1:99999;p2:82" the port is out of range, so the general p2:82 still serves. The row
    // with line ends splits into three pieces; "X-Injected:" yields nothing, while "1" passes as a
    // host without a port.
    const Case cases[] = {
        {"", {}},
        {"   ;; ", {}},
        {"proxy:8080", {"proxy:8080"}},
        {"proxy", {"proxy"}},
        {"  proxy.corp:3128  ; ", {"proxy.corp:3128"}},
        {"http=p1:81;https=p2:82", {"p1:81"}},
        {"https=p2:82;http=p1:81", {"p1:81"}},
        {"HTTP=p1:81", {"p1:81"}},
        {"http=p1:81 https=p2:82", {"p1:81"}},
        {"https=p2:82;ftp=p3:21", {}},
        {"socks=s:1080", {}},
        {"socks=s:1080;general:3128", {"general:3128"}},
        {"general:3128;http=p1:81", {"p1:81"}},  // the entry for http wins over the general one
        {"p1:81 p2:82", {"p1:81", "p2:82"}},     // in the list's order
        {"p2:82;p1:81", {"p2:82", "p1:81"}},
        {"http=p1:81;g:1;http=p3:83", {"p1:81", "p3:83"}},
        {"http=http://p1:81/", {"p1:81"}},
        {"HTTP://p1:81", {"p1:81"}},
        {"https://p1:443", {}},  // a proxy spoken to over TLS: not our form
        {"socks5://s:1080;http=socks4://t:1080", {}},
        {"http=", {}},
        {"http=:80", {}},
        {"http=p1:99999;p2:82", {"p2:82"}},
        {"p1:0", {}},
        {"p1:8x", {}},
        {"[::1]:8080", {"[::1]:8080"}},
        // Line ends separate entries like blanks: no field reaches a request through the list.
        {"p1:81\r\nX-Injected: 1", {"p1:81", "1"}},
        {"pro\"xy:81", {}},
        {long_entry.c_str(), {}},
        {many.c_str(), first_sixteen},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list);
        EXPECT_EQ(proxies_from_list(c.list, Scheme::kHttp), c.proxies);
    }
}

// For an https address the "https=" entry wins over one for every scheme; the proxy is still
// spoken to in plain HTTP, as CONNECT asks it for the tunnel.
TEST(ProxyList, TheEntriesThatServeHttps) {
    struct Case {
        const char* list;
        List proxies;
    };
    const Case cases[] = {
        {"", {}},
        {"proxy:8080", {"proxy:8080"}},
        {"http=p1:81;https=p2:82", {"p2:82"}},
        {"HTTPS=p2:82 http=p1:81", {"p2:82"}},
        {"general:3128;https=p2:82", {"p2:82"}},
        {"http=p1:81", {}},
        {"http=p1:81;general:3128", {"general:3128"}},
        {"https=http://p2:82/", {"p2:82"}},
        {"https=https://p2:443", {}},
        {"socks=s:1080;ftp=f:21", {}},
        {"g1:1 g2:2", {"g1:1", "g2:2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list);
        EXPECT_EQ(proxies_from_list(c.list, Scheme::kHttps), c.proxies);
        // Without "=" no entry is tied to one scheme, so both schemes must get the same proxies,
        // here from "", "proxy:8080" and "g1:1 g2:2".
        if (std::string_view(c.list).find('=') == std::string_view::npos) {  // for every scheme
            EXPECT_EQ(proxies_from_list(c.list, Scheme::kHttps),
                      proxies_from_list(c.list, Scheme::kHttp));
        }
    }
}

TEST(BypassList, EntriesThatCoverTheServer) {
    struct Case {
        const char* list;
        const char* host;
        std::uint16_t port;
        bool covered;
    };
    // Sixty letters without a "b" can't match the pattern of eight "*a" and a "*b", but a matcher
    // trying every placing would face over two billion of them before it could say so.
    const std::string many_a(60, 'a');
    // An entry without a port covers any port, as "127.0.0.*" does 18080, but an unreadable port
    // as in "host:x" makes the entry cover nothing. "<local>" takes names without a dot, yet not
    // "::1", which is an address.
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

TEST(ProxyConfig, AutoDetectionOrAScriptAskForTheLookUp) {
    platform::UserProxyConfig s;
    EXPECT_FALSE(wants_lookup(s));
    s.proxy = "p:1";
    s.bypass = "<local>";
    EXPECT_FALSE(wants_lookup(s));
    s.auto_detect = true;
    EXPECT_TRUE(wants_lookup(s));
    // Cleared so that the script's address alone has to bring the look-up about; with the flag
    // still set, the last check would prove nothing.
    s.auto_detect = false;
    s.config_script = "http://wpad/proxy.pac";
    EXPECT_TRUE(wants_lookup(s));
}

}  // namespace
}  // namespace zr::download
