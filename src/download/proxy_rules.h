// The system proxy's rules for the update's task: which entry of a proxy list serves HTTP,
// whether a bypass list covers the server, and the choice that follows from the user's settings
// and the system's look-up. Pure functions over texts; the platform reads the settings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "download/url.h"
#include "platform/error.h"
#include "platform/proxy.h"

namespace zr::download {

// A slow auto-detection or configuration script never holds the download up for longer.
inline constexpr unsigned kProxyLookupLimitMs = 5000;

// The proxy for the scheme's addresses (http or https) in a proxy list as the system writes it:
// entries separated by ';' or blanks, each "host[:port]" (for every scheme) or
// "scheme=host[:port]", the host optionally after "http://" (the proxy is spoken to in plain
// HTTP, an https address through its CONNECT tunnel). The entry for the address's own scheme
// wins over one for every scheme; entries for other schemes (SOCKS among them) and unusable host
// parts are skipped. Nothing when no entry serves the scheme.
std::optional<std::string> proxy_from_list(std::string_view list, Scheme scheme);

// Whether the bypass list covers the server. Entries are separated by ';', ',' or blanks;
// "<local>" covers names without a dot; '*' stands for any run of characters and a leading "."
// for "*."; an entry may carry a scheme (then it covers only addresses of that scheme) and a
// port (":*" for any). Compared without regard to case.
bool bypass_covers(std::string_view list, std::string_view host, std::uint16_t port,
                   Scheme scheme = Scheme::kHttp);

// The settings ask the system to look the proxy up: auto-detection or a configuration script.
bool wants_lookup(const platform::UserProxySettings& settings);

enum class ProxyRoute : std::uint8_t {
    kDirect,          // the settings name no proxy for HTTP
    kStatic,          // the settings' static proxy
    kBypassed,        // the static proxy's bypass list covers the server
    kLookedUp,        // the look-up named the proxy
    kLookedUpDirect,  // the look-up said to go direct, or its own bypass list covers the server
    kNotHttp,         // the address is neither http:// nor https://, all that the proxy form serves
};

// The look-up's outcome, when one ran.
struct ProxyLookup {
    Status status;
    platform::ProxyAnswer answer;
};

// What the task uses and why: the proxy's one clear reason, for whoever reports the run.
struct ProxyChoice {
    std::string proxy;  // for TaskParam::proxy; empty: direct
    ProxyRoute route = ProxyRoute::kDirect;
    std::string server;  // the host the rules were applied to
    Scheme scheme = Scheme::kHttp;
    Status settings;  // reading the user's settings
    bool looked_up = false;
    Status lookup;  // the look-up's outcome when one ran; on failure the static rules hold
};

// The look-up's answer holds when it gave one; without it the static proxy and its bypass list
// hold, as they do when the settings ask for no look-up.
ProxyChoice choose_proxy(const std::string& url, const platform::UserProxySettings& settings,
                         const Status& settings_status, const ProxyLookup* lookup);

// One line in plain words: "proxy 10.0.0.1:8080 from the user's settings", "direct: ...".
std::string describe(const ProxyChoice& choice);

}  // namespace zr::download
