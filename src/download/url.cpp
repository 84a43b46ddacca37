/*
 * Breaks a download address into the scheme, host, port and target that a connection needs, and
 * builds host:port text in the other direction. parse_url looks the scheme up in a fixed table,
 * which also supplies the default port, then hands the text before the first slash to
 * split_host_port to check its characters and separate the port. An address that fails a check
 * yields nothing instead of a partly filled Url. No state is kept between calls.
 */
#include "download/url.h"

#include <array>
#include <cctype>

namespace zr::download {

// Schemes and HTTP field names are compared without regard to ASCII case.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    // The casts matter for bytes from 0x80 up: std::tolower is undefined for negative values other
    // than EOF.
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

namespace {

struct KnownScheme {
    std::string_view name;
    Scheme scheme;
    std::uint16_t port;
};
// Names must stay distinct, because the lookup runs to the end of the table and a later match
// would replace an earlier one.
constexpr std::array<KnownScheme, 6> kSchemes{{{"http", Scheme::kHttp, kHttpPort},
                                               {"https", Scheme::kHttps, kHttpsPort},
                                               {"ftp", Scheme::kFtp, 21},
                                               {"mms", Scheme::kMms, 1755},
                                               {"mmst", Scheme::kMms, 1755},
                                               {"rtsp", Scheme::kRtsp, 554}}};

// What may stand in a host name or address; everything else would change the request's lines
// or the lookup.
bool host_char(unsigned char c) {
    return std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == '[' || c == ']' ||
           c == ':' || c >= 0x80;
}

}  // namespace

std::string authority(std::string_view host, std::uint16_t port) {
    std::string out;
    // A colon marks an IPv6 address, whose own colons would hide the port: "::1" with 443 gives
    // "[::1]:443".
    if (host.find(':') != std::string_view::npos) {
        out = "[" + std::string(host) + "]";
    } else {
        out.assign(host);
    }
    return out + ":" + std::to_string(port);
}

// On failure host is left alone, but port may already hold the default, so use both only after
// true.
bool split_host_port(std::string_view host_part, std::uint16_t default_port, std::string& host,
                     std::uint16_t& port) {
    if (host_part.empty()) {
        return false;
    }
    for (char c : host_part) {
        if (!host_char(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    std::string_view name = host_part;
    std::string_view digits;
    bool port_given = false;
    if (host_part.front() == '[') {  // a bracketed IPv6 literal
        const std::size_t close = host_part.find(']');
        if (close == std::string_view::npos) {
            return false;
        }
        // For "[::1]:8080" the name is "::1" and the digits are "8080".
        name = host_part.substr(1, close - 1);
        std::string_view rest = host_part.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') {
                return false;
            }
            digits = rest.substr(1);
            port_given = true;
        }
    } else if (const std::size_t colon = host_part.find(':'); colon != std::string_view::npos) {
        // An IPv6 address without brackets fails here: "fe80::1" leaves ":1" as its digits, and
        // the colon is refused below.
        name = host_part.substr(0, colon);
        digits = host_part.substr(colon + 1);
        port_given = true;
    }
    if (name.empty()) {
        return false;
    }
    port = default_port;
    if (port_given) {
        // Five digits keep value at 99999 or less, so it cannot overflow before the range test.
        // "host:" is refused, while "00080" gives 80.
        if (digits.empty() || digits.size() > 5) {
            return false;
        }
        std::uint32_t value = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') {
                return false;
            }
            value = value * 10 + static_cast<std::uint32_t>(c - '0');
        }
        if (value == 0 || value > 65535) {
            return false;
        }
        port = static_cast<std::uint16_t>(value);
    }
    host.assign(name);
    return true;
}

std::optional<Url> parse_url(std::string_view text) {
    const std::size_t sep = text.find("://");
    if (sep == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view scheme = text.substr(0, sep);
    const KnownScheme* known = nullptr;
    for (const KnownScheme& k : kSchemes) {
        if (iequals(k.name, scheme)) {
            known = &k;
        }
    }
    if (known == nullptr) {
        return std::nullopt;
    }
    const std::string_view rest = text.substr(sep + 3);
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos || slash == 0) {
        return std::nullopt;
    }
    Url url;
    url.scheme = known->scheme;
    url.host_part.assign(rest.substr(0, slash));
    if (!split_host_port(url.host_part, known->port, url.host, url.port)) {
        return std::nullopt;
    }
    url.target.assign(rest.substr(slash));
    if (url.target.size() > kMaxTarget) {
        return std::nullopt;
    }
    // A line break in the target would split the request line.
    for (char c : url.target) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 && u != '\t') {
            return std::nullopt;
        }
    }
    return url;
}

}  // namespace zr::download
