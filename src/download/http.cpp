#include "download/http.h"

#include <cctype>
#include <limits>

#include "download/url.h"

namespace zr::download {

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

// Decimal without sign; nothing for an empty, non-digit or overlong value.
std::optional<std::int64_t> parse_decimal(std::string_view s) {
    if (s.empty() || s.size() > 18) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + (c - '0');
    }
    return value;
}

Status bad(std::string detail) {
    return Status(ErrorKind::kFormat, std::move(detail));
}

Status parse_content_range(std::string_view v, ContentRange& out) {
    if (v.size() < 6 || !iequals(v.substr(0, 6), "bytes ")) {
        return bad("Content-Range unit");
    }
    v = trim(v.substr(6));
    // "*/N", an unsatisfiable range's answer: it says how large the file is, and no more.
    if (v.starts_with("*/")) {
        const auto t = parse_decimal(v.substr(2));
        if (!t) {
            return bad("Content-Range total");
        }
        out = ContentRange{-1, -1, *t};
        return {};
    }
    const std::size_t dash = v.find('-');
    const std::size_t slash = v.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) {
        return bad("Content-Range form");
    }
    const auto first = parse_decimal(v.substr(0, dash));
    const auto last = parse_decimal(v.substr(dash + 1, slash - dash - 1));
    const std::string_view total = v.substr(slash + 1);
    if (!first || !last || *last < *first) {
        return bad("Content-Range values");
    }
    out.first = *first;
    out.last = *last;
    if (total == "*") {
        out.total = -1;
    } else {
        const auto t = parse_decimal(total);
        if (!t || *t <= *last) {
            return bad("Content-Range total");
        }
        out.total = *t;
    }
    return {};
}

// The filename= parameter, quoted or not; the caller decides whether the name is usable.
std::optional<std::string> disposition_filename(std::string_view v) {
    std::size_t at = 0;
    while (at < v.size()) {
        std::size_t semi = v.find(';', at);
        if (semi == std::string_view::npos) {
            semi = v.size();
        }
        std::string_view param = trim(v.substr(at, semi - at));
        at = semi + 1;
        const std::size_t eq = param.find('=');
        if (eq == std::string_view::npos || !iequals(trim(param.substr(0, eq)), "filename")) {
            continue;
        }
        std::string_view value = trim(param.substr(eq + 1));
        if (!value.empty() && value.front() == '"') {
            // A quoted name may hold ";": take it up to its closing quote.
            const std::size_t open = static_cast<std::size_t>(value.data() - v.data());
            const std::size_t close = v.find('"', open + 1);
            if (close == std::string_view::npos) {
                return std::nullopt;
            }
            return std::string(v.substr(open + 1, close - open - 1));
        }
        return std::string(value);
    }
    return std::nullopt;
}

}  // namespace

bool plain_text(std::string_view text) {
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) {
            return false;
        }
    }
    return true;
}

std::string encode_target(std::string_view target) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(target.size());
    for (char c : target) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7f) {
            out += '%';
            out += kHex[u >> 4];
            out += kHex[u & 15];
        } else {
            out += c;
        }
    }
    return out;
}

std::string build_request(const Request& r) {
    std::string s;
    s.reserve(512);
    s += "GET ";
    s += encode_target(r.via_proxy ? r.full_url : r.target);
    s += " HTTP/1.1\r\nHost: ";
    s += r.host_part;
    s += "\r\n";
    if (!r.via_proxy) {
        s += "Accept: */*\r\nReferer: ";
        s += r.referer;
        s += "\r\n";
    }
    s += "User-Agent: ";
    s += kUserAgent;
    s += "\r\n";
    // A continuation asks for the rest; otherwise a cookie that a redirect set goes along. A
    // proxy gets these lines too, or a continuation through it could never resume.
    if (r.range_from) {
        s += "Range: bytes=" + std::to_string(*r.range_from) + "-\r\n";
    } else if (!r.cookie.empty()) {
        s += "Cookie: ";
        s += r.cookie;
        s += "\r\n";
    }
    s += r.via_proxy ? "Proxy-Connection: Keep-Alive\r\n\r\n\r\n"
                     : "Pragma: no-cache\r\nCache-Control: no-cache\r\nConnection: close\r\n\r\n";
    return s;
}

std::string build_connect(std::string_view authority) {
    std::string s;
    s.reserve(160);
    s += "CONNECT ";
    s += authority;
    s += " HTTP/1.1\r\nHost: ";
    s += authority;
    s += "\r\nUser-Agent: ";
    s += kUserAgent;
    s += "\r\n\r\n";
    return s;
}

std::string_view cookie_for(const Cookie& cookie, bool request_over_tls) {
    return cookie.over_tls && !request_over_tls ? std::string_view() : cookie.value;
}

HeaderScan find_header_end(std::span<const char> data, std::size_t& end) {
    const std::size_t n = data.size() < kMaxHeader ? data.size() : kMaxHeader;
    for (std::size_t i = 0; i < n; ++i) {
        if (data[i] != '\n') {
            continue;
        }
        // "\n\n" or "\n\r\n" ends the header.
        if (i + 1 < n && data[i + 1] == '\n') {
            end = i + 2;
            return HeaderScan::kComplete;
        }
        if (i + 2 < n && data[i + 1] == '\r' && data[i + 2] == '\n') {
            end = i + 3;
            return HeaderScan::kComplete;
        }
    }
    return data.size() >= kMaxHeader ? HeaderScan::kTooLong : HeaderScan::kIncomplete;
}

Status parse_response(std::string_view header, Response& out) {
    out = Response{};
    std::size_t at = 0;
    auto next_line = [&](std::string_view& line) {
        if (at >= header.size()) {
            return false;
        }
        std::size_t nl = header.find('\n', at);
        if (nl == std::string_view::npos) {
            nl = header.size();
        }
        line = header.substr(at, nl - at);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        at = nl + 1;
        return true;
    };

    std::string_view line;
    if (!next_line(line) || line.size() < 12 ||
        (line.substr(0, 9) != "HTTP/1.1 " && line.substr(0, 9) != "HTTP/1.0 ")) {
        return bad("no HTTP/1.x status line");
    }
    int status = 0;
    for (std::size_t i = 9; i < 12; ++i) {
        if (line[i] < '0' || line[i] > '9') {
            return bad("status is not three digits");
        }
        status = status * 10 + (line[i] - '0');
    }
    if (line.size() > 12 && line[12] != ' ') {
        return bad("status is not three digits");
    }
    out.status = status;

    while (next_line(line)) {
        if (line.empty()) {
            break;
        }
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) {
            return bad("header line without a name");
        }
        const std::string_view name = line.substr(0, colon);
        if (name.find_first_of(" \t") != std::string_view::npos) {
            return bad("blank in a field name");
        }
        const std::string_view value = trim(line.substr(colon + 1));
        if (iequals(name, "Content-Length")) {
            const auto length = parse_decimal(value);
            if (!length) {
                return bad("Content-Length is not a number");
            }
            if (out.content_length && *out.content_length != *length) {
                return bad("Content-Length given twice");
            }
            out.content_length = length;
        } else if (iequals(name, "Location")) {
            if (!out.location) {
                out.location.emplace(value);
            }
        } else if (iequals(name, "Set-Cookie")) {
            // A cookie with control bytes in its name or value is not kept: it would go out in
            // the next request's Cookie line.
            const std::string_view cookie = trim(value.substr(0, value.find(';')));
            if (!out.cookie && plain_text(cookie)) {
                out.cookie.emplace(cookie);
            }
        } else if (iequals(name, "Content-Disposition")) {
            if (!out.disposition_name) {
                out.disposition_name = disposition_filename(value);
            }
        } else if (iequals(name, "Content-Range")) {
            ContentRange range;
            Status parsed = parse_content_range(value, range);
            if (!parsed) {
                return parsed;
            }
            out.content_range = range;
        } else if (iequals(name, "Transfer-Encoding")) {
            if (!iequals(value, "identity")) {
                out.other_transfer_coding = true;
            }
        }
    }
    return {};
}

}  // namespace zr::download
