// The HTTP side of a download: the request's bytes and the parse of an answer's header. Pure
// functions over byte spans, so that the fuzzer and the tests reach them directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace zr::download {

inline constexpr std::size_t kMaxHeader = 4097;
inline constexpr char kUserAgent[] = "Mozilla/4.0 (compatible; MSIE 5.00; Windows 98)";

struct Request {
    std::string_view host_part;  // the Host line
    std::string_view target;     // direct requests
    std::string_view full_url;   // requests through a proxy
    bool via_proxy = false;
    std::string_view referer;
    std::optional<std::int64_t> range_from;  // continuations only
    std::string_view cookie;                 // empty: no Cookie line
};

// No byte below 0x20 and no DEL: what an answer hands us may go into a request line only then,
// or a bare CR in it would start a line of the server's choosing.
bool plain_text(std::string_view text);

// Blanks (and other bytes that would break the request line) go out percent-encoded.
std::string encode_target(std::string_view target);
std::string build_request(const Request& request);

// The request that asks a proxy for a tunnel to authority ("host:port", an IPv6 address in
// brackets), through which an https exchange then runs.
std::string build_connect(std::string_view authority);

// A cookie that an answer set, and whether that answer came over TLS.
struct Cookie {
    std::string value;
    bool over_tls = false;
};
// What the Cookie line of a request carries: a cookie set over TLS never goes out in plain text,
// where anyone on the path could read it; one set in plain text goes anywhere.
std::string_view cookie_for(const Cookie& cookie, bool request_over_tls);

enum class HeaderScan : std::uint8_t { kIncomplete, kComplete, kTooLong };
// Looks for the empty line that ends a header within the first kMaxHeader bytes; end is the
// offset just past it.
HeaderScan find_header_end(std::span<const char> data, std::size_t& end);

struct ContentRange {
    std::int64_t first = 0;  // first and last -1 for "*/total": no range of the file
    std::int64_t last = 0;
    std::int64_t total = -1;  // -1 for "*"
};

struct Response {
    int status = 0;
    std::optional<std::int64_t> content_length;
    std::optional<std::string> location;
    std::optional<std::string> cookie;  // the first plain Set-Cookie up to its first ";"
    std::optional<std::string> disposition_name;
    std::optional<ContentRange> content_range;
    bool other_transfer_coding = false;  // a Transfer-Encoding other than identity
};

// Field names match without regard to case, blanks after the colon are optional. Fails on a
// missing or malformed status line, bad or conflicting lengths, malformed lines.
Status parse_response(std::string_view header, Response& out);

}  // namespace zr::download
