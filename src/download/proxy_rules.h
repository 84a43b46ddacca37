// The texts of the user's proxy configuration: which entries of a proxy list serve an address's
// scheme, and whether a bypass list covers the server. Pure functions over texts; the platform
// reads the configuration, download/proxy_route.h makes the route of it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "download/url.h"
#include "platform/proxy.h"

namespace zr::download {

// A proxy list or a script's answer longer than this names more ways than anyone tries: the rest
// are left out.
inline constexpr std::size_t kMaxProxyEntries = 16;

// The proxies for the scheme's addresses (http or https) in a proxy list as the system writes it,
// in the list's order: entries separated by ';' or blanks, each "host[:port]" (for every scheme)
// or "scheme=host[:port]", the host optionally after "http://" (the proxy is spoken to in plain
// HTTP, an https address through its CONNECT tunnel). Entries for the address's own scheme win
// over those for every scheme; entries for other schemes (SOCKS among them) and unusable host
// parts are skipped. Empty when no entry serves the scheme; at most kMaxProxyEntries.
std::vector<std::string> proxies_from_list(std::string_view list, Scheme scheme);

// Whether the bypass list covers the server. Entries are separated by ';', ',' or blanks;
// "<local>" covers names without a dot; '*' stands for any run of characters and a leading "."
// for "*."; an entry may carry a scheme (then it covers only addresses of that scheme) and a
// port (":*" for any). Compared without regard to case.
bool bypass_covers(std::string_view list, std::string_view host, std::uint16_t port,
                   Scheme scheme = Scheme::kHttp);

// The configuration asks the system to look the proxy up: auto-detection or a configuration script.
bool wants_lookup(const platform::UserProxyConfig& config);

std::string_view scheme_name(Scheme scheme);

}  // namespace zr::download
