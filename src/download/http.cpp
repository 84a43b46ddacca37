#include "download/http.h"

#include <algorithm>
#include <array>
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

// The first of a field that may go out again in a request: one with control bytes is left out.
void keep_first(std::optional<std::string>& field, std::string_view value) {
    if (!field && !value.empty() && plain_text(value)) {
        field.emplace(value);
    }
}

// A cursor over a date's text; each step takes its part or fails.
struct DateText {
    std::string_view rest;

    bool literal(std::string_view s) {
        if (!rest.starts_with(s)) {
            return false;
        }
        rest.remove_prefix(s.size());
        return true;
    }
    // Exactly n digits (with blank_first, the first may be a blank: asctime's day).
    bool digits(std::size_t n, int& value, bool blank_first = false) {
        if (rest.size() < n) {
            return false;
        }
        value = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const char c = rest[i];
            if (i == 0 && blank_first && c == ' ') {
                continue;
            }
            if (c < '0' || c > '9') {
                return false;
            }
            value = value * 10 + (c - '0');
        }
        rest.remove_prefix(n);
        return true;
    }
    // One of names; its index.
    template <std::size_t N>
    bool name(const std::array<std::string_view, N>& names, int& index) {
        for (std::size_t i = 0; i < N; ++i) {
            if (literal(names[i])) {
                index = static_cast<int>(i);
                return true;
            }
        }
        return false;
    }
    bool time(int& h, int& m, int& s) {
        return digits(2, h) && literal(":") && digits(2, m) && literal(":") && digits(2, s);
    }
};

constexpr std::array<std::string_view, 7> kDays{"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays{"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                    "Friday", "Saturday", "Sunday"};
constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t y, int m, int d) {
    y -= m <= 2 ? 1 : 0;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

}  // namespace

std::optional<std::int64_t> parse_http_date(std::string_view text) {
    DateText t{trim(text)};
    int day = 0;
    int month = 0;
    int year = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int weekday = 0;
    bool ok = false;
    if (t.name(kLongDays, weekday)) {
        // Sunday, 06-Nov-94 08:49:37 GMT
        ok = t.literal(", ") && t.digits(2, day) && t.literal("-") && t.name(kMonths, month) &&
             t.literal("-") && t.digits(2, year) && t.literal(" ") &&
             t.time(hour, minute, second) && t.literal(" GMT");
        year += year < 70 ? 2000 : 1900;
    } else if (t.name(kDays, weekday)) {
        if (t.literal(", ")) {
            // Sun, 06 Nov 1994 08:49:37 GMT
            ok = t.digits(2, day) && t.literal(" ") && t.name(kMonths, month) && t.literal(" ") &&
                 t.digits(4, year) && t.literal(" ") && t.time(hour, minute, second) &&
                 t.literal(" GMT");
        } else {
            // Sun Nov  6 08:49:37 1994
            ok = t.literal(" ") && t.name(kMonths, month) && t.literal(" ") &&
                 t.digits(2, day, true) && t.literal(" ") && t.time(hour, minute, second) &&
                 t.literal(" ") && t.digits(4, year);
        }
    }
    if (!ok || !t.rest.empty() || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
        return std::nullopt;
    }
    const std::int64_t days = days_from_civil(year, month + 1, day);
    return days * 86400 + hour * 3600 + minute * 60 + second;
}

std::optional<std::string> validator_of(const Response& answer) {
    if (answer.etag) {
        const std::string& tag = *answer.etag;
        // A strong tag is one quoted string; W/ marks a weak one, which no range may rely on.
        if (tag.size() >= 2 && tag.front() == '"' && tag.find('"', 1) == tag.size() - 1) {
            return tag;
        }
    }
    // A date that we can't read would never match on the server: no validator is better.
    if (answer.last_modified && parse_http_date(*answer.last_modified)) {
        return answer.last_modified;
    }
    return std::nullopt;
}

std::optional<std::int64_t> retry_after_ms(const Response& answer, std::int64_t now_seconds) {
    if (!answer.retry_after) {
        return std::nullopt;
    }
    // Anything above a few days is clamped later; below this bound the product can't overflow.
    constexpr std::int64_t kMostSeconds = 1'000'000'000;
    if (const auto seconds = parse_decimal(*answer.retry_after)) {
        return std::min(*seconds, kMostSeconds) * 1000;
    }
    const auto when = parse_http_date(*answer.retry_after);
    if (!when) {
        return std::nullopt;
    }
    std::int64_t now = now_seconds;
    if (answer.date) {
        if (const auto date = parse_http_date(*answer.date)) {
            now = *date;
        }
    }
    return std::clamp<std::int64_t>(*when - now, 0, kMostSeconds) * 1000;
}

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

std::string range_value(const ByteRange& range) {
    if (range.suffix) {
        return "bytes=-" + std::to_string(*range.suffix);
    }
    std::string value = "bytes=" + std::to_string(range.first) + "-";
    if (range.last) {
        value += std::to_string(*range.last);
    }
    return value;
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
    // A continuation asks for the rest, of the version it holds the start of; otherwise a cookie
    // that a redirect set goes along. A proxy gets these lines too, or a continuation through it
    // could never resume.
    if (r.range) {
        s += "Range: " + range_value(*r.range) + "\r\n";
        if (!r.if_range.empty()) {
            s += "If-Range: ";
            s += r.if_range;
            s += "\r\n";
        }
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

void keep_cookie(std::vector<Cookie>& cookies, Cookie cookie) {
    for (Cookie& kept : cookies) {
        if (iequals(kept.host, cookie.host)) {
            kept = std::move(cookie);
            return;
        }
    }
    cookies.push_back(std::move(cookie));
}

std::string_view cookie_for(const std::vector<Cookie>& cookies, std::string_view host,
                            bool request_over_tls) {
    for (const Cookie& cookie : cookies) {
        if (iequals(cookie.host, host)) {
            return cookie.over_tls && !request_over_tls ? std::string_view() : cookie.value;
        }
    }
    return {};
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
            if (!parsed.ok()) {
                return parsed;
            }
            out.content_range = range;
        } else if (iequals(name, "Transfer-Encoding")) {
            if (!iequals(value, "identity")) {
                out.other_transfer_coding = true;
            }
        } else if (iequals(name, "ETag")) {
            keep_first(out.etag, value);
        } else if (iequals(name, "Last-Modified")) {
            keep_first(out.last_modified, value);
        } else if (iequals(name, "Date")) {
            keep_first(out.date, value);
        } else if (iequals(name, "Retry-After")) {
            keep_first(out.retry_after, value);
        }
    }
    return {};
}

}  // namespace zr::download
