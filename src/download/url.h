// Addresses of download tasks: scheme, host part and request target.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

}  // namespace zr::download
