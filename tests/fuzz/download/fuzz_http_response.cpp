// The answer header as it comes off the network: the scan for its end and the field parse.
#include <cstdint>
#include <cstdlib>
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
    }
    return 0;
}
