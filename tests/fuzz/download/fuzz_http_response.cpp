// The answer header as it comes off the network: the scan for its end, the field parse, and what
// of it goes out again (a cookie, the file's version) or decides a wait (Retry-After).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "download/http.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::size_t end = 0;
    const auto scan = zr::download::find_header_end(input, end);
    if (scan == zr::download::HeaderScan::kComplete &&
        (end > input.size() || end > zr::download::kMaxHeader)) {
        std::abort();
    }
    zr::download::Response r;
    const std::string_view header =
        scan == zr::download::HeaderScan::kComplete ? input.substr(0, end) : input;
    if (zr::download::parse_response(header, r).ok()) {
        if (r.status < 0 || r.status > 999 || (r.content_length && *r.content_length < 0)) {
            std::abort();
        }
        if (r.content_range && (r.content_range->last < r.content_range->first)) {
            std::abort();
        }
        // What decides a wait never goes below none, however the dates fall.
        if (const auto ms = zr::download::retry_after_ms(r, 784111777); ms && *ms < 0) {
            std::abort();
        }
        // The version goes out again as If-Range: it may never add a line of its own either.
        if (const auto version = zr::download::validator_of(r)) {
            if (!zr::download::plain_text(*version)) {
                std::abort();
            }
            zr::download::Request request;
            request.host_part = "h";
            request.target = "/a";
            request.referer = "r";
            request.range = zr::download::ByteRange::from(1);
            request.if_range = *version;
            const std::string bytes = zr::download::build_request(request);
            std::size_t lines = 0;
            for (std::size_t i = 0; i < bytes.size(); ++i) {
                if ((bytes[i] == '\r' && (i + 1 == bytes.size() || bytes[i + 1] != '\n')) ||
                    (bytes[i] == '\n' && (i == 0 || bytes[i - 1] != '\r'))) {
                    std::abort();
                }
                lines += bytes[i] == '\n';
            }
            if (lines != 11u) {
                std::abort();
            }
        }
        // A cookie goes on in the next request: it may never add a line of its own.
        if (r.cookie) {
            if (!zr::download::plain_text(*r.cookie)) {
                std::abort();
            }
            zr::download::Request request;
            request.host_part = "h";
            request.target = "/a";
            request.referer = "r";
            request.cookie = *r.cookie;
            const std::string bytes = zr::download::build_request(request);
            // Every CR and LF belongs to a line end of our own.
            std::size_t lines = 0;
            for (std::size_t i = 0; i < bytes.size(); ++i) {
                const bool cr = bytes[i] == '\r';
                const bool lf = bytes[i] == '\n';
                if ((cr && (i + 1 == bytes.size() || bytes[i + 1] != '\n')) ||
                    (lf && (i == 0 || bytes[i - 1] != '\r'))) {
                    std::abort();
                }
                lines += lf;
            }
            if (lines != (r.cookie->empty() ? 9u : 10u)) {
                std::abort();
            }
        }
    }
    return 0;
}
