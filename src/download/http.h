// The HTTP side of a download: the request's bytes and the parse of an answer's header. Pure
// functions over byte spans, so that the fuzzer and the tests reach them directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace zr::download {

inline constexpr std::size_t kMaxHeader = 4097;
inline constexpr char kUserAgent[] = "Mozilla/4.0 (compatible; MSIE 5.00; Windows 98)";

// The bytes of the file a request asks for: from `first` to the end, from `first` to `last`
// (both included) when last is set, or the file's last `suffix` bytes when that is set.
struct ByteRange {
    std::int64_t first = 0;
    std::optional<std::int64_t> last;
    std::optional<std::int64_t> suffix;

    static ByteRange from(std::int64_t first) { return {first, std::nullopt, std::nullopt}; }
    static ByteRange between(std::int64_t first, std::int64_t last) {
        return {first, last, std::nullopt};
    }
    static ByteRange tail(std::int64_t bytes) { return {0, std::nullopt, bytes}; }
};
// "bytes=a-", "bytes=a-b" or "bytes=-n".
std::string range_value(const ByteRange& range);

struct Request {
    std::string_view host_part;  // the Host line
    std::string_view target;     // direct requests
    std::string_view full_url;   // requests through a proxy
    bool via_proxy = false;
    std::string_view referer;
    std::optional<ByteRange> range;  // continuations only
    std::string_view if_range;       // with a range: the validator that the range is of
    std::string_view cookie;         // empty: no Cookie line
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

// A cookie that an answer set: the host that set it, and whether that answer came over TLS.
struct Cookie {
    std::string value;
    std::string host;
    bool over_tls = false;
};
// The cookies of one connection, one per host that set one; the newest of a host replaces its
// older one.
void keep_cookie(std::vector<Cookie>& cookies, Cookie cookie);
// What the Cookie line of a request to host carries: only the cookie that host set (a cookie
// never goes to another host), and one set over TLS never in plain text, where anyone on the
// path could read it.
std::string_view cookie_for(const std::vector<Cookie>& cookies, std::string_view host,
                            bool request_over_tls);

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
    // The fields below go into a later request or a wait; a value with control bytes is not
    // kept, as for a cookie.
    std::optional<std::string> etag;           // as sent, quotes and a W/ included
    std::optional<std::string> last_modified;  // as sent
    std::optional<std::string> date;           // as sent
    std::optional<std::string> retry_after;    // as sent
};

// Field names match without regard to case, blanks after the colon are optional. Fails on a
// missing or malformed status line, bad or conflicting lengths, malformed lines.
Status parse_response(std::string_view header, Response& out);

// What tells one version of the file from another, for If-Range: the answer's ETag when it is a
// strong one (quoted, no W/), else its Last-Modified; nothing when it has neither.
std::optional<std::string> validator_of(const Response& answer);

// Seconds since 1970 of an HTTP date in any of its three forms (IMF-fixdate, the obsolete
// RFC 850 and asctime forms); nothing for anything else.
std::optional<std::int64_t> parse_http_date(std::string_view text);

// How long the answer's Retry-After asks us to wait, in ms, not clamped: its seconds, or its
// date less the answer's Date (less now_seconds, our clock, when it has no Date); a date in the
// past gives 0. Nothing without a Retry-After or for one of neither form.
std::optional<std::int64_t> retry_after_ms(const Response& answer, std::int64_t now_seconds);

}  // namespace zr::download
