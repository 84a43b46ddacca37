// The ways to the server for one address, and a connection's place among them. A route is the
// ordered list of entries that attempts may take (through a proxy, or direct); the cursor moves
// on when an entry can't be reached, as browsers do, and never because of an answer: a proxy
// that answers, whatever it answers (a 407 included), is the way, and its answer counts as the
// server's. A new address (a redirect to another scheme or host) gets a route of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/proxy.h"

namespace zr::download {

// One way to the server.
struct ProxyEntry {
    std::string
        proxy;  // "host[:port]" as TaskParam::proxy takes it (port 80 unless named); empty: direct
    bool direct() const { return proxy.empty(); }
    friend bool operator==(const ProxyEntry&, const ProxyEntry&) = default;
};

enum class RouteKind : std::uint8_t {
    kDirect,    // direct alone: no proxy serves this address
    kExplicit,  // the proxy that the task names, alone: a requirement, never left
    kStatic,    // the user's static proxy, then direct: each left after 3 unreachable in a row
    kScript,    // the look-up's list: each entry left after 1 unreachable attempt
};

// Attempts in a row that can't reach an entry before the cursor takes the next one.
inline constexpr int kStaticUnreachableLimit = 3;
inline constexpr int kScriptUnreachableLimit = 1;

struct ProxyRoute {
    RouteKind kind = RouteKind::kDirect;
    std::vector<ProxyEntry> entries{ProxyEntry{}};  // never empty
    std::string why;  // for the run log: where the entries come from, in one line
};

// Bytes at most of a script's answer that we read.
inline constexpr std::size_t kMaxScriptAnswer = 4096;

// A configuration script's answer, read strictly: its entries in their order, and what was left
// out and why ("SOCKS s:1080: a kind we don't speak").
struct ScriptAnswer {
    std::vector<ProxyEntry> entries;
    std::vector<std::string> left_out;
};

// Entries are separated by ';' (empty ones are allowed); each is "DIRECT" or a kind and one
// "host[:port]", blanks around and between. "PROXY" and "HTTP" name a proxy that we speak to in
// plain HTTP (port 80 unless named); "HTTPS" (TLS to the proxy), "SOCKS", "SOCKS4", "SOCKS5" and
// "QUIC" are kinds we don't speak; anything else is malformed. What is left out is named in
// left_out. An answer over kMaxScriptAnswer bytes is read as far as whole entries go; at most
// kMaxProxyEntries entries are read.
ScriptAnswer parse_script_answer(std::string_view answer);

// The look-up's outcome, when one ran.
struct ProxyLookup {
    Status status;
    platform::ProxyAnswer answer;
};

// The route for url from the user's proxy configuration and, when one ran, the look-up's outcome:
// the look-up's answer holds when it gave one; without it the static proxy and its bypass list
// hold. A proxy list of the system's older look-up, which leaves out the script's DIRECT, ends in a
// direct entry of our own. Addresses other than http:// and https:// go direct.
ProxyRoute route_from_config(std::string_view url, const platform::UserProxyConfig& config,
                             const Status& config_status, const ProxyLookup* lookup);

ProxyRoute direct_route(std::string why);
// proxy as the task names it (TaskParam::proxy), not empty.
ProxyRoute explicit_route(const std::string& proxy);

// "proxy host:port" or "direct", as the run log may show it (no user information).
std::string describe(const ProxyEntry& entry);

// A proxy as the task names it, for the run log: without user information, whatever form it
// came in.
std::string proxy_for_log(std::string_view proxy);

// One connection's place on its route. Starts at the first entry; after each attempt the
// connection says whether the attempt reached the entry (a connection was made, whatever came
// after) or not (the proxy's name did not resolve, the connection was refused or timed out):
// at the kind's limit of unreachable attempts in a row the next attempt takes the next entry,
// and after the last entry the first one again, since a way that was down may be back (the
// user's laptop back on the office network). Not shared between threads.
class ProxyCursor {
  public:
    explicit ProxyCursor(ProxyRoute route);

    const ProxyRoute& route() const { return route_; }
    const ProxyEntry& entry() const { return route_.entries[at_]; }
    std::size_t position() const { return at_; }

    // The entry that the next attempt takes, for its log line: "proxy b:2 (entry 2 of 3)", or
    // "proxy b:2" alone on a route of one.
    std::string where() const;

    // What the cursor did when an attempt could not reach its entry.
    struct Turn {
        // The next attempt takes the next entry, which this pass along the list has not tried:
        // it goes at once, since it is another way and not the same one again. Staying, and
        // starting again at the top, wait before the next attempt as every retry does.
        bool at_once = false;
        // The decision for the run log: the move, or how many more attempts the entry gets;
        // empty on a route of one entry, which has nothing to decide.
        std::string line;
    };
    // The attempt could not reach the entry, for the reason why.
    Turn unreachable(std::string_view why);
    // The attempt reached the entry: it stays the way, and the count of unreachable attempts
    // starts again.
    void reached() { unreachable_in_a_row_ = 0; }

  private:
    int limit() const;

    ProxyRoute route_;
    std::size_t at_ = 0;
    int unreachable_in_a_row_ = 0;
};

}  // namespace zr::download
