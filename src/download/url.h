// Addresses of download tasks: scheme, host part and request target.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace zr::download {

bool iequals(std::string_view a, std::string_view b);

enum class Scheme : std::uint8_t { kHttp, kHttps, kFtp, kMms, kRtsp };

inline constexpr std::uint16_t kHttpPort = 80;
inline constexpr std::uint16_t kHttpsPort = 443;

inline constexpr std::size_t kMaxTarget = 1023;

struct Url {
    Scheme scheme = Scheme::kHttp;
    std::string host_part;  // as written, port included: the Host line
    std::string host;       // without the port: what is resolved
    std::uint16_t port = 80;
    std::string target;  // from the first "/" on, case kept
};

// Nothing for an unknown scheme, an empty host, a missing "/" after the
// host, a bad port, a target over kMaxTarget bytes or control characters in the host.
std::optional<Url> parse_url(std::string_view text);

// "host:port" with the port always named and an IPv6 address in brackets: what CONNECT asks a
// proxy for.
std::string authority(std::string_view host, std::uint16_t port);

// Splits "name[:port]" into host and port; nothing when either part is unusable.
bool split_host_port(std::string_view host_part, std::uint16_t default_port, std::string& host,
                     std::uint16_t& port);

// The address as a request through a proxy names it: scheme, host part and target.
std::string full_url(const Url& url);

// Follows a redirect's location from url, whose requests carry referer; both change only when
// it succeeds. An http:// or https:// location replaces host and target (a port in it is used;
// else the same scheme keeps the port in use, and a change of scheme takes the new one's
// default port), a path from the root replaces the target, a query alone the target's query,
// anything else is taken relative to the target's folder. Other schemes are not followed, and
// neither is a way down from https to http, which would send in plain text what came over TLS.
Status follow_location(Url& url, std::string& referer, std::string_view location);

// An address, a request target or a location as the run log may show it: without user
// information (a password), query (a signed URL's token) or fragment; a query left out is
// marked "?…". Every address that the log names goes through this.
std::string address_for_log(std::string_view address);

}  // namespace zr::download
