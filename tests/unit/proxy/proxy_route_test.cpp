// The proxy route as tables: a configuration script's answer read strictly, the route from the
// user's proxy configuration and the look-up for one address (and again for a redirect's), and a
// connection's cursor along it.
#include "download/proxy_route.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zr::download {
namespace {

using platform::ProxyAnswer;

ProxyEntry proxy(const char* address) {
    return ProxyEntry{address};
}
const ProxyEntry kDirect{};

using Entries = std::vector<ProxyEntry>;

TEST(ScriptAnswer, ReadStrictly) {
    struct Case {
        std::string answer;
        Entries entries;
        std::vector<std::string> left_out;
    };
    const std::string long_host(5000, 'a');
    std::string seventeen;
    Entries sixteen;
    for (int i = 1; i <= 17; ++i) {
        seventeen += "PROXY p" + std::to_string(i) + ":8080; ";
        if (i <= 16) {
            sixteen.push_back(ProxyEntry{"p" + std::to_string(i) + ":8080"});
        }
    }
    // Entries that are left out count too: the log line of a long answer stays short.
    std::string malformed_many;
    std::vector<std::string> sixteen_malformed;
    for (int i = 1; i <= 100; ++i) {
        malformed_many += "x;";
        if (i <= 16) {
            sixteen_malformed.push_back("x: not an entry of a proxy list");
        }
    }
    sixteen_malformed.push_back("entries after the first 16");
    const Case cases[] = {
        {"", {}, {}},
        {" ; ;; ", {}, {}},
        {"DIRECT", {kDirect}, {}},
        {"direct", {kDirect}, {}},
        {"PROXY a:1", {proxy("a:1")}, {}},
        {"PROXY a:1; PROXY b:2; DIRECT", {proxy("a:1"), proxy("b:2"), kDirect}, {}},
        {"  proxy\ta:1 ;DIRECT;", {proxy("a:1"), kDirect}, {}},
        {"PROXY a", {proxy("a")}, {}},  // port 80, as the task's proxy takes it
        {"HTTP a:3128", {proxy("a:3128")}, {}},
        {"PROXY [::1]:8080", {proxy("[::1]:8080")}, {}},
        {"DIRECT; PROXY a:1", {kDirect, proxy("a:1")}, {}},
        {"SOCKS s:1080; PROXY a:1",
         {proxy("a:1")},
         {"SOCKS s:1080: a kind of proxy we don't speak"}},
        {"HTTPS h:443; SOCKS5 s:1; SOCKS4 t:2; QUIC q:3; DIRECT",
         {kDirect},
         {"HTTPS h:443: a kind of proxy we don't speak",
          "SOCKS5 s:1: a kind of proxy we don't speak",
          "SOCKS4 t:2: a kind of proxy we don't speak",
          "QUIC q:3: a kind of proxy we don't speak"}},
        {"PROXY", {}, {"PROXY: not one host[:port]"}},
        {"PROXYa:1", {}, {"PROXYa:1: not an entry of a proxy list"}},
        {"PROXY a:1 b:2", {}, {"PROXY a:1 b:2: not one host[:port]"}},
        {"PROXY a:99999", {}, {"PROXY a:99999: not one host[:port]"}},
        {"PROXY a:", {}, {"PROXY a:: not one host[:port]"}},
        {"PROXY a\"b:1", {}, {"PROXY a\"b:1: not one host[:port]"}},
        {"PROXY a:1\r\nX: y", {}, {"PROXY a:1\\x0D\\x0AX: y: not one host[:port]"}},
        {"DIRECT now", {}, {"DIRECT now: DIRECT takes no address"}},
        {"FTP f:21", {}, {"FTP f:21: not an entry of a proxy list"}},
        {"UNKNOWN u:1; PROXY a:1", {proxy("a:1")}, {"UNKNOWN u:1: not an entry of a proxy list"}},
        {"PROXY a:1, PROXY b:2", {}, {"PROXY a:1, PROXY b:2: not one host[:port]"}},
        {seventeen, sixteen, {"entries after the first 16"}},
        {malformed_many, {}, sixteen_malformed},
        {"PROXY a:1; PROXY " + long_host,
         {proxy("a:1")},
         {"the rest of an answer over 4096 bytes"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer.substr(0, 80));
        const ScriptAnswer read = parse_script_answer(c.answer);
        EXPECT_EQ(read.entries, c.entries);
        EXPECT_EQ(read.left_out, c.left_out);
    }
}

platform::UserProxyConfig proxy_config(const char* proxy, const char* bypass = "") {
    platform::UserProxyConfig s;
    s.proxy = proxy;
    s.bypass = bypass;
    return s;
}

// The system's older look-up: a proxy list and a bypass list.
ProxyLookup listed(const char* proxies, const char* bypass = "") {
    ProxyLookup l;
    l.answer.form = ProxyAnswer::Form::kList;
    l.answer.proxies = proxies;
    l.answer.bypass = bypass;
    return l;
}

// The newer look-up: the script's own answer.
ProxyLookup scripted(const char* answer) {
    ProxyLookup l;
    l.answer.form = ProxyAnswer::Form::kScript;
    l.answer.proxies = answer;
    return l;
}

ProxyLookup failed() {
    ProxyLookup l;
    l.status = Status(ErrorKind::kNetwork, "no answer within 5000 ms", 1460);
    return l;
}

constexpr char kUrl[] = "http://127.0.0.1:18080/soft/zrvideo.zip";
constexpr char kHttpsUrl[] = "https://update.example/soft/zrvideo.zip";

struct RouteCase {
    const char* name;
    std::string url;
    platform::UserProxyConfig config;
    std::optional<ProxyLookup> lookup;
    RouteKind kind;
    Entries entries;
    std::string why;
};

void expect_route(const RouteCase& c) {
    SCOPED_TRACE(c.name);
    const ProxyRoute route =
        route_from_config(c.url, c.config, Status(), c.lookup ? &*c.lookup : nullptr);
    EXPECT_EQ(route.kind, c.kind);
    EXPECT_EQ(route.entries, c.entries);
    EXPECT_EQ(route.why, c.why);
}

// The line of a static proxy's route.
std::string static_why(const std::string& proxy) {
    return "proxy " + proxy +
           " from the user's proxy configuration; direct once it can't be reached 3 attempts in a "
           "row";
}

TEST(ProxyRoute, FromTheConfigurationAndTheLookUp) {
    const std::string static_p = static_why("p:3128");
    const std::string added =
        " (the last ours: this system's look-up leaves out the script's DIRECT)";
    const RouteCase cases[] = {
        {"no configuration",
         kUrl,
         proxy_config(""),
         std::nullopt,
         RouteKind::kDirect,
         {kDirect},
         "direct: no proxy for http in the user's proxy configuration"},
        {"static",
         kUrl,
         proxy_config("p:3128"),
         std::nullopt,
         RouteKind::kStatic,
         {proxy("p:3128"), kDirect},
         static_p},
        {"per scheme",
         kUrl,
         proxy_config("https=s:1;http=h:2"),
         std::nullopt,
         RouteKind::kStatic,
         {proxy("h:2"), kDirect},
         static_why("h:2")},
        {"static, the first of two",
         kUrl,
         proxy_config("p:3128 q:3128"),
         std::nullopt,
         RouteKind::kStatic,
         {proxy("p:3128"), kDirect},
         static_p},
        {"none for http",
         kUrl,
         proxy_config("https=s:1"),
         std::nullopt,
         RouteKind::kDirect,
         {kDirect},
         "direct: no proxy for http in the user's proxy configuration"},
        {"bypassed",
         kUrl,
         proxy_config("p:3128", "<local>;127.0.0.*"),
         std::nullopt,
         RouteKind::kDirect,
         {kDirect},
         "direct: the bypass list covers 127.0.0.1"},
        {"bypass list for others",
         kUrl,
         proxy_config("p:3128", "<local>;*.corp"),
         std::nullopt,
         RouteKind::kStatic,
         {proxy("p:3128"), kDirect},
         static_p},
        {"https address",
         kHttpsUrl,
         proxy_config("p:3128"),
         std::nullopt,
         RouteKind::kStatic,
         {proxy("p:3128"), kDirect},
         static_p},
        {"https, per scheme",
         kHttpsUrl,
         proxy_config("http=h:2;https=s:1"),
         std::nullopt,
         RouteKind::kStatic,
         {proxy("s:1"), kDirect},
         static_why("s:1")},
        {"https, none for it",
         kHttpsUrl,
         proxy_config("http=h:2"),
         std::nullopt,
         RouteKind::kDirect,
         {kDirect},
         "direct: no proxy for https in the user's proxy configuration"},
        {"https, bypassed",
         kHttpsUrl,
         proxy_config("p:3128", "<local>;*.example"),
         std::nullopt,
         RouteKind::kDirect,
         {kDirect},
         "direct: the bypass list covers update.example"},
        {"https, bypassed for http only",
         kHttpsUrl,
         proxy_config("p:3128", "http://update.example"),
         std::nullopt,
         RouteKind::kStatic,
         {proxy("p:3128"), kDirect},
         static_p},
        {"ftp address",
         "ftp://update.example/soft/zrvideo.zip",
         proxy_config("p:3128"),
         std::nullopt,
         RouteKind::kDirect,
         {kDirect},
         "direct: the proxy form serves http:// and https:// addresses only"},
        {"not an address",
         "zrvideo.zip",
         proxy_config("p:3128"),
         std::nullopt,
         RouteKind::kDirect,
         {kDirect},
         "direct: the proxy form serves http:// and https:// addresses only"},

        // The older look-up: its proxies in order, then direct, which it leaves out.
        {"look-up names one",
         kUrl,
         proxy_config("p:3128"),
         listed("q:8080"),
         RouteKind::kScript,
         {proxy("q:8080"), kDirect},
         "the proxy look-up's list for 127.0.0.1: proxy q:8080, direct" + added},
        {"https, look-up names one",
         kHttpsUrl,
         proxy_config(""),
         listed("q:8080"),
         RouteKind::kScript,
         {proxy("q:8080"), kDirect},
         "the proxy look-up's list for update.example: proxy q:8080, direct" + added},
        {"look-up names several",
         kUrl,
         proxy_config(""),
         listed("q:8080;r:8080"),
         RouteKind::kScript,
         {proxy("q:8080"), proxy("r:8080"), kDirect},
         "the proxy look-up's list for 127.0.0.1: proxy q:8080, proxy r:8080, direct" + added},
        {"look-up says direct",
         kUrl,
         proxy_config("p:3128"),
         listed(""),
         RouteKind::kDirect,
         {kDirect},
         "direct: so says the proxy look-up for 127.0.0.1"},
        {"look-up's bypass covers",
         kUrl,
         proxy_config("p:3128"),
         listed("q:8080", "127.*"),
         RouteKind::kDirect,
         {kDirect},
         "direct: the proxy look-up's bypass list covers 127.0.0.1"},
        {"look-up names socks only",
         kUrl,
         proxy_config(""),
         listed("socks=s:1080"),
         RouteKind::kDirect,
         {kDirect},
         "direct: the proxy look-up names no way we can take to 127.0.0.1"},

        // The newer look-up: the script's own list, as it stands.
        {"script's list",
         kUrl,
         proxy_config("p:3128"),
         scripted("PROXY a:1; PROXY b:2; DIRECT"),
         RouteKind::kScript,
         {proxy("a:1"), proxy("b:2"), kDirect},
         "the proxy look-up's list for 127.0.0.1: proxy a:1, proxy b:2, direct"},
        {"script's list without direct",
         kUrl,
         proxy_config(""),
         scripted("PROXY a:1; PROXY b:2"),
         RouteKind::kScript,
         {proxy("a:1"), proxy("b:2")},
         "the proxy look-up's list for 127.0.0.1: proxy a:1, proxy b:2"},
        {"script's direct first",
         kUrl,
         proxy_config(""),
         scripted("DIRECT; PROXY a:1"),
         RouteKind::kScript,
         {kDirect, proxy("a:1")},
         "the proxy look-up's list for 127.0.0.1: direct, proxy a:1"},
        {"script says direct",
         kUrl,
         proxy_config("p:3128"),
         scripted("DIRECT"),
         RouteKind::kDirect,
         {kDirect},
         "direct: so says the proxy look-up for 127.0.0.1"},
        {"script with kinds we don't speak",
         kUrl,
         proxy_config(""),
         scripted("SOCKS s:1080; PROXY a:1; DIRECT"),
         RouteKind::kScript,
         {proxy("a:1"), kDirect},
         "the proxy look-up's list for 127.0.0.1: proxy a:1, direct; left out: SOCKS s:1080: a "
         "kind of proxy we don't speak"},
        {"script names socks only",
         kUrl,
         proxy_config("p:3128"),
         scripted("SOCKS s:1080"),
         RouteKind::kDirect,
         {kDirect},
         "direct: the proxy look-up names no way we can take to 127.0.0.1; left out: SOCKS "
         "s:1080: a kind of proxy we don't speak"},
        {"script's malformed answer",
         kUrl,
         proxy_config(""),
         scripted("PROXY"),
         RouteKind::kDirect,
         {kDirect},
         "direct: the proxy look-up names no way we can take to 127.0.0.1; left out: PROXY: not "
         "one host[:port]"},

        // A look-up that failed leaves the static configuration in charge.
        {"look-up failed, static holds",
         kUrl,
         proxy_config("p:3128"),
         failed(),
         RouteKind::kStatic,
         {proxy("p:3128"), kDirect},
         static_p + "; the look-up failed: network error: no answer within 5000 ms (os error "
                    "1460)"},
        {"look-up failed, static bypassed",
         kUrl,
         proxy_config("p:3128", "127.0.0.1"),
         failed(),
         RouteKind::kDirect,
         {kDirect},
         "direct: the bypass list covers 127.0.0.1; the look-up failed: network error: no answer "
         "within 5000 ms (os error 1460)"},
        {"look-up failed, nothing else",
         kUrl,
         proxy_config(""),
         failed(),
         RouteKind::kDirect,
         {kDirect},
         "direct: no proxy for http in the user's proxy configuration; the look-up failed: "
         "network error: no answer within 5000 ms (os error 1460)"},
    };
    for (const RouteCase& c : cases) {
        expect_route(c);
    }
}

TEST(ProxyRoute, SaysWhenTheConfigurationCouldNotBeRead) {
    const ProxyRoute route =
        route_from_config(kUrl, proxy_config(""), Status(ErrorKind::kIo, "reading", 2), nullptr);
    EXPECT_EQ(route.kind, RouteKind::kDirect);
    EXPECT_EQ(route.why,
              "direct: no proxy for http in the user's proxy configuration; reading the "
              "configuration failed: i/o error: reading (os error 2)");
}

// A redirect's address gets the rules afresh: its scheme's entry, its host against the bypass
// list, the look-up's answer for it.
TEST(ProxyRoute, ARedirectsAddressGetsTheRulesAgain) {
    const platform::UserProxyConfig per_scheme =
        proxy_config("http=h:80;https=s:443", "*.cdn.example");
    const RouteCase cases[] = {
        {"the package's own address",
         "http://update.example/soft/zrvideo.zip",
         per_scheme,
         std::nullopt,
         RouteKind::kStatic,
         {proxy("h:80"), kDirect},
         static_why("h:80")},
        {"on to https: its own entry",
         "https://update.example/soft/zrvideo.zip",
         per_scheme,
         std::nullopt,
         RouteKind::kStatic,
         {proxy("s:443"), kDirect},
         static_why("s:443")},
        {"on to a host the bypass list covers",
         "http://eu.cdn.example/zrvideo.zip?sig=1",
         per_scheme,
         std::nullopt,
         RouteKind::kDirect,
         {kDirect},
         "direct: the bypass list covers eu.cdn.example"},
        {"on to https on a bypassed host",
         "https://eu.cdn.example/zrvideo.zip",
         per_scheme,
         std::nullopt,
         RouteKind::kDirect,
         {kDirect},
         "direct: the bypass list covers eu.cdn.example"},
        {"on to another scheme",
         "ftp://update.example/soft/zrvideo.zip",
         per_scheme,
         std::nullopt,
         RouteKind::kDirect,
         {kDirect},
         "direct: the proxy form serves http:// and https:// addresses only"},
        {"the look-up's bypass list for the new host",
         "http://eu.cdn.example/zrvideo.zip",
         proxy_config(""),
         listed("q:8080", "*.cdn.example"),
         RouteKind::kDirect,
         {kDirect},
         "direct: the proxy look-up's bypass list covers eu.cdn.example"},
    };
    for (const RouteCase& c : cases) {
        expect_route(c);
    }
}

TEST(ProxyRoute, ExplicitAndDirect) {
    const ProxyRoute named = explicit_route("10.0.0.1:8080");
    EXPECT_EQ(named.kind, RouteKind::kExplicit);
    EXPECT_EQ(named.entries, (Entries{proxy("10.0.0.1:8080")}));
    EXPECT_EQ(named.why, "proxy 10.0.0.1:8080 named by the task");
    const ProxyRoute direct = direct_route("direct: because");
    EXPECT_EQ(direct.kind, RouteKind::kDirect);
    EXPECT_EQ(direct.entries, (Entries{kDirect}));
    EXPECT_EQ(direct.why, "direct: because");
}

ProxyRoute route_of(RouteKind kind, Entries entries) {
    ProxyRoute route;
    route.kind = kind;
    route.entries = std::move(entries);
    return route;
}

// Each step: what the attempt learnt ('u' the entry could not be reached, 'r' it was reached),
// then where the next attempt goes, the line the cursor gives, and whether the next attempt goes
// at once (another way) or after the wait of every retry.
struct Step {
    char attempt;
    std::size_t next;
    std::string line;
    bool at_once = false;
};

TEST(ProxyCursor, MovesOnWhenAnEntryCannotBeReached) {
    struct Case {
        const char* name;
        ProxyRoute route;
        std::vector<Step> steps;
    };
    const Entries script{proxy("a:1"), proxy("b:2"), kDirect};
    const Entries static_p{proxy("p:3128"), kDirect};
    const Step first_refusal{
        'u', 0,
        "proxy p:3128 could not be reached (refused), 1 of 3 attempts in a row before direct"};
    const Step second_refusal{
        'u', 0,
        "proxy p:3128 could not be reached (refused), 2 of 3 attempts in a row before direct"};
    const Step third_refusal{'u', 1,
                             "proxy p:3128 could not be reached (refused), 3 attempts in a row: "
                             "the next attempt takes direct (entry 2 of 2)",
                             true};
    const Case cases[] = {
        {"a script's list: the next entry after each refusal, then from the top",
         route_of(RouteKind::kScript, script),
         {
             {'u', 1,
              "proxy a:1 could not be reached (refused): the next attempt takes proxy b:2 (entry "
              "2 of 3)",
              true},
             {'u', 2,
              "proxy b:2 could not be reached (refused): the next attempt takes direct (entry 3 "
              "of 3)",
              true},
             {'u', 0,
              "direct could not be reached (refused): the list is used up; the next attempt "
              "starts again at proxy a:1 (entry 1 of 3)"},
         }},
        {"an answering proxy is never left",
         route_of(RouteKind::kScript, script),
         {
             {'r', 0, ""},
             {'r', 0, ""},
             {'u', 1,
              "proxy a:1 could not be reached (refused): the next attempt takes proxy b:2 (entry "
              "2 of 3)",
              true},
             {'r', 1, ""},
             {'r', 1, ""},
         }},
        {"a static proxy: direct after 3 in a row",
         route_of(RouteKind::kStatic, static_p),
         {
             first_refusal,
             second_refusal,
             third_refusal,
         }},
        {"a static proxy that answers between refusals keeps its place",
         route_of(RouteKind::kStatic, static_p),
         {
             first_refusal,
             second_refusal,
             {'r', 0, ""},  // a 407, a 503: the proxy is there
             first_refusal,
             second_refusal,
             {'r', 0, ""},
         }},
        {"direct, when it can't be reached either, gives the proxy its turn again",
         route_of(RouteKind::kStatic, static_p),
         {
             first_refusal,
             second_refusal,
             third_refusal,
             {'u', 1,
              "direct could not be reached (refused), 1 of 3 attempts in a row before proxy "
              "p:3128"},
             {'u', 1,
              "direct could not be reached (refused), 2 of 3 attempts in a row before proxy "
              "p:3128"},
             {'u', 0,
              "direct could not be reached (refused), 3 attempts in a row: the list is used up; "
              "the next attempt starts again at proxy p:3128 (entry 1 of 2)"},
         }},
        {"a route of one has nothing to decide",
         route_of(RouteKind::kExplicit, {proxy("x:1")}),
         {{'u', 0, ""}, {'u', 0, ""}, {'u', 0, ""}, {'u', 0, ""}, {'r', 0, ""}}},
        {"direct alone", route_of(RouteKind::kDirect, {kDirect}), {{'u', 0, ""}, {'u', 0, ""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProxyCursor cursor(c.route);
        EXPECT_EQ(cursor.position(), 0u);
        int n = 0;
        for (const Step& step : c.steps) {
            SCOPED_TRACE("step " + std::to_string(++n));
            ProxyCursor::Turn turn;
            if (step.attempt == 'u') {
                turn = cursor.unreachable("refused");
            } else {
                cursor.reached();
            }
            EXPECT_EQ(turn.line, step.line);
            EXPECT_EQ(turn.at_once, step.at_once);
            EXPECT_EQ(cursor.position(), step.next);
            EXPECT_EQ(cursor.entry(), c.route.entries[step.next]);
        }
    }
}

TEST(ProxyCursor, SaysWhichEntryAnAttemptTakes) {
    ProxyCursor script(route_of(RouteKind::kScript, {proxy("a:1"), kDirect}));
    EXPECT_EQ(script.where(), "proxy a:1 (entry 1 of 2)");
    EXPECT_TRUE(script.unreachable("timed out").at_once);
    EXPECT_EQ(script.where(), "direct (entry 2 of 2)");
    EXPECT_EQ(ProxyCursor(explicit_route("x:1")).where(), "proxy x:1");
    EXPECT_EQ(ProxyCursor(direct_route("")).where(), "direct");
    // A route without entries still has one way: direct.
    EXPECT_EQ(ProxyCursor(route_of(RouteKind::kScript, {})).where(), "direct");
}

}  // namespace
}  // namespace zr::download
