#include "download/proxy_rules.h"

#include <cctype>

#include "download/url.h"

namespace zr::download {
namespace {

// A host part longer than any host name with a port cannot name a proxy.
constexpr std::size_t kMaxProxyHostPart = 261;

char lower(char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

bool is_separator(char c, std::string_view separators) {
    return separators.find(c) != std::string_view::npos;
}

std::vector<std::string_view> split(std::string_view list, std::string_view separators) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < list.size()) {
        while (i < list.size() && is_separator(list[i], separators)) {
            ++i;
        }
        const std::size_t start = i;
        while (i < list.size() && !is_separator(list[i], separators)) {
            ++i;
        }
        if (i > start) {
            out.push_back(list.substr(start, i - start));
        }
    }
    return out;
}

// Removes "scheme://" when the scheme is the one named; false for any other scheme.
bool strip_scheme(std::string_view& text, std::string_view scheme) {
    const std::size_t sep = text.find("://");
    if (sep == std::string_view::npos) {
        return true;
    }
    if (!iequals(text.substr(0, sep), scheme)) {
        return false;
    }
    text.remove_prefix(sep + 3);
    return true;
}

void strip_trailing_slashes(std::string_view& text) {
    while (!text.empty() && text.back() == '/') {
        text.remove_suffix(1);
    }
}

// '*' matches any run of characters, everything else itself without regard to case. Linear
// backtracking over the last star: no input makes it slow.
bool glob_matches(std::string_view pattern, std::string_view text) {
    std::size_t p = 0;
    std::size_t t = 0;
    std::size_t star = std::string_view::npos;
    std::size_t resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && lower(pattern[p]) == lower(text[t])) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') {
        ++p;
    }
    return p == pattern.size();
}

bool all_digits(std::string_view text) {
    if (text.empty() || text.size() > 5) {
        return false;
    }
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

std::uint32_t to_number(std::string_view digits) {
    std::uint32_t value = 0;
    for (char c : digits) {
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    return value;
}

bool entry_covers(std::string_view entry, std::string_view host, std::uint16_t port,
                  Scheme scheme) {
    if (iequals(entry, "<local>")) {
        // A name without a dot is an intranet name; an IPv6 literal has none either but is not.
        return host.find('.') == std::string_view::npos &&
               host.find(':') == std::string_view::npos && !host.empty();
    }
    if (!strip_scheme(entry, scheme_name(scheme))) {
        return false;
    }
    strip_trailing_slashes(entry);
    std::string_view pattern = entry;
    std::string_view port_text;
    if (!entry.empty() && entry.front() == '[') {
        const std::size_t close = entry.find(']');
        if (close == std::string_view::npos) {
            return false;
        }
        pattern = entry.substr(1, close - 1);
        std::string_view rest = entry.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') {
                return false;
            }
            port_text = rest.substr(1);
        }
    } else if (const std::size_t colon = entry.rfind(':');
               colon != std::string_view::npos && entry.find(':') == colon) {
        // One colon: a port. More are a bare IPv6 pattern, which has none.
        pattern = entry.substr(0, colon);
        port_text = entry.substr(colon + 1);
    }
    if (!port_text.empty() && port_text != "*") {
        if (!all_digits(port_text) || to_number(port_text) != port) {
            return false;
        }
    }
    if (pattern.empty()) {
        return false;
    }
    if (pattern.front() == '.') {
        return glob_matches(std::string("*").append(pattern), host);
    }
    return glob_matches(pattern, host);
}

}  // namespace

std::string_view scheme_name(Scheme scheme) {
    return scheme == Scheme::kHttps ? "https" : "http";
}

std::vector<std::string> proxies_from_list(std::string_view list, Scheme scheme) {
    std::vector<std::string> general;
    std::vector<std::string> for_scheme;
    for (std::string_view entry : split(list, "; \t\r\n")) {
        bool scheme_named = false;
        if (const std::size_t eq = entry.find('='); eq != std::string_view::npos) {
            if (!iequals(entry.substr(0, eq), scheme_name(scheme))) {
                continue;
            }
            scheme_named = true;
            entry.remove_prefix(eq + 1);
        }
        // The proxy itself is spoken to in plain HTTP, whichever scheme it serves.
        if (!strip_scheme(entry, "http")) {
            continue;
        }
        strip_trailing_slashes(entry);
        std::string host;
        std::uint16_t port = 0;
        if (entry.size() > kMaxProxyHostPart || !split_host_port(entry, kHttpPort, host, port)) {
            continue;
        }
        std::vector<std::string>& kept = scheme_named ? for_scheme : general;
        if (kept.size() < kMaxProxyEntries) {
            kept.emplace_back(entry);
        }
    }
    return for_scheme.empty() ? general : for_scheme;
}

bool bypass_covers(std::string_view list, std::string_view host, std::uint16_t port,
                   Scheme scheme) {
    for (std::string_view entry : split(list, ";, \t\r\n")) {
        if (entry_covers(entry, host, port, scheme)) {
            return true;
        }
    }
    return false;
}

bool wants_lookup(const platform::UserProxyConfig& config) {
    return config.auto_detect || !config.config_script.empty();
}

}  // namespace zr::download
