#include "download/proxy_route.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "download/proxy_rules.h"
#include "download/url.h"
#include "platform/run_log.h"

namespace zr::download {
namespace {

bool blank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && blank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

bool word_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

enum class EntryKind : std::uint8_t { kDirect, kProxy, kUnspoken };

struct KnownKind {
    std::string_view name;
    EntryKind kind;
};

constexpr std::array<KnownKind, 8> kKinds{{{"DIRECT", EntryKind::kDirect},
                                           {"PROXY", EntryKind::kProxy},
                                           {"HTTP", EntryKind::kProxy},
                                           {"HTTPS", EntryKind::kUnspoken},
                                           {"SOCKS", EntryKind::kUnspoken},
                                           {"SOCKS4", EntryKind::kUnspoken},
                                           {"SOCKS5", EntryKind::kUnspoken},
                                           {"QUIC", EntryKind::kUnspoken}}};

std::optional<EntryKind> kind_named(std::string_view word) {
    for (const KnownKind& k : kKinds) {
        if (iequals(k.name, word)) {
            return k.kind;
        }
    }
    return std::nullopt;
}

// One entry, already trimmed and not empty: its way, or nothing with the reason in left_out.
void read_entry(std::string_view entry, ScriptAnswer& out) {
    std::size_t word_end = 0;
    while (word_end < entry.size() && word_char(entry[word_end])) {
        ++word_end;
    }
    const std::string printable_entry = runlog::printable(entry);
    const std::optional<EntryKind> kind = kind_named(entry.substr(0, word_end));
    if (!kind) {
        out.left_out.push_back(printable_entry + ": not an entry of a proxy list");
        return;
    }
    const std::string_view rest = entry.substr(word_end);
    if (*kind == EntryKind::kDirect) {
        if (!rest.empty()) {
            out.left_out.push_back(printable_entry + ": DIRECT takes no address");
            return;
        }
        out.entries.push_back(ProxyEntry{});
        return;
    }
    const std::string_view address = trim(rest);
    std::string host;
    std::uint16_t port = 0;
    // One address after at least one blank, and nothing after it.
    if (rest.empty() || !blank(rest.front()) || address.empty() ||
        address.find_first_of(" \t") != std::string_view::npos ||
        !split_host_port(address, kHttpPort, host, port)) {
        out.left_out.push_back(printable_entry + ": not one host[:port]");
        return;
    }
    if (*kind == EntryKind::kUnspoken) {
        out.left_out.push_back(printable_entry + ": a kind of proxy we don't speak");
        return;
    }
    out.entries.push_back(ProxyEntry{std::string(address)});
}

std::string listed(const std::vector<ProxyEntry>& entries) {
    std::string text;
    for (const ProxyEntry& e : entries) {
        if (!text.empty()) {
            text += ", ";
        }
        text += describe(e);
    }
    return text;
}

std::string left_out_text(const std::vector<std::string>& left_out) {
    std::string text;
    for (const std::string& l : left_out) {
        text += (text.empty() ? "; left out: " : "; ") + l;
    }
    return text;
}

bool all_direct(const std::vector<ProxyEntry>& entries) {
    for (const ProxyEntry& e : entries) {
        if (!e.direct()) {
            return false;
        }
    }
    return true;
}

// The route of the look-up's answer for the server.
ProxyRoute route_from_answer(const platform::ProxyAnswer& answer, const Url& url) {
    ScriptAnswer read;
    if (answer.form == platform::ProxyAnswer::Form::kScript) {
        read = parse_script_answer(answer.proxies);
    } else {
        if (bypass_covers(answer.bypass, url.host, url.port, url.scheme)) {
            return direct_route("direct: the proxy look-up's bypass list covers " + url.host);
        }
        for (std::string& proxy : proxies_from_list(answer.proxies, url.scheme)) {
            read.entries.push_back(ProxyEntry{std::move(proxy)});
        }
    }
    const std::string left_out = left_out_text(read.left_out);
    const bool named_some =
        !read.left_out.empty() || (answer.form == platform::ProxyAnswer::Form::kList &&
                                   answer.proxies.find_first_not_of("; \t") != std::string::npos);
    if (read.entries.empty() && named_some) {
        return direct_route("direct: the proxy look-up names no way we can take to " + url.host +
                            left_out);
    }
    if (all_direct(read.entries)) {
        return direct_route("direct: so says the proxy look-up for " + url.host + left_out);
    }
    ProxyRoute route;
    route.kind = RouteKind::kScript;
    route.entries = std::move(read.entries);
    std::string added;
    if (answer.form == platform::ProxyAnswer::Form::kList) {
        route.entries.push_back(ProxyEntry{});
        added = " (the last ours: this system's look-up leaves out the script's DIRECT)";
    }
    route.why = "the proxy look-up's list for " + url.host + ": " + listed(route.entries) + added +
                left_out;
    return route;
}

}  // namespace

std::string describe(const ProxyEntry& entry) {
    return entry.direct() ? std::string("direct") : "proxy " + proxy_for_log(entry.proxy);
}

std::string proxy_for_log(std::string_view proxy) {
    if (proxy.find("://") != std::string_view::npos) {
        return address_for_log(proxy);
    }
    return address_for_log("//" + std::string(proxy)).substr(2);
}

ScriptAnswer parse_script_answer(std::string_view answer) {
    ScriptAnswer out;
    if (answer.size() > kMaxScriptAnswer) {
        // Whole entries only: the one that the limit cuts goes with the rest.
        answer = answer.substr(0, kMaxScriptAnswer);
        const std::size_t last = answer.rfind(';');
        answer = answer.substr(0, last == std::string_view::npos ? 0 : last);
        out.left_out.push_back("the rest of an answer over " + std::to_string(kMaxScriptAnswer) +
                               " bytes");
    }
    std::size_t at = 0;
    std::size_t read = 0;
    while (at <= answer.size()) {
        const std::size_t end = std::min(answer.find(';', at), answer.size());
        const std::string_view entry = trim(answer.substr(at, end - at));
        at = end + 1;
        if (entry.empty()) {
            continue;
        }
        // Usable or not, so that the log line of a long answer stays short too.
        if (read++ == kMaxProxyEntries) {
            out.left_out.push_back("entries after the first " + std::to_string(kMaxProxyEntries));
            break;
        }
        read_entry(entry, out);
    }
    return out;
}

ProxyRoute direct_route(std::string why) {
    ProxyRoute route;
    route.why = std::move(why);
    return route;
}

ProxyRoute explicit_route(const std::string& proxy) {
    ProxyRoute route;
    route.kind = RouteKind::kExplicit;
    route.entries = {ProxyEntry{proxy}};
    route.why = describe(route.entries.front()) + " named by the task";
    return route;
}

ProxyRoute route_from_config(std::string_view url, const platform::UserProxyConfig& config,
                             const Status& config_status, const ProxyLookup* lookup) {
    ProxyRoute route;
    const std::optional<Url> parsed = parse_url(url);
    // An https address goes through the proxy's CONNECT tunnel, as the download service does it.
    if (!parsed || (parsed->scheme != Scheme::kHttp && parsed->scheme != Scheme::kHttps)) {
        route = direct_route("direct: the proxy form serves http:// and https:// addresses only");
    } else if (lookup != nullptr && lookup->status.ok()) {
        route = route_from_answer(lookup->answer, *parsed);
    } else {
        const std::vector<std::string> configured = proxies_from_list(config.proxy, parsed->scheme);
        if (configured.empty()) {
            route =
                direct_route("direct: no proxy for " + std::string(scheme_name(parsed->scheme)) +
                             " in the user's proxy configuration");
        } else if (bypass_covers(config.bypass, parsed->host, parsed->port, parsed->scheme)) {
            route = direct_route("direct: the bypass list covers " + parsed->host);
        } else {
            route.kind = RouteKind::kStatic;
            route.entries = {ProxyEntry{configured.front()}, ProxyEntry{}};
            route.why = describe(route.entries.front()) +
                        " from the user's proxy configuration; direct once it can't be reached " +
                        std::to_string(kStaticUnreachableLimit) + " attempts in a row";
        }
    }
    if (lookup != nullptr && !lookup->status.ok()) {
        route.why += "; the look-up failed: " + lookup->status.message();
    }
    if (!config_status.ok()) {
        route.why += "; reading the configuration failed: " + config_status.message();
    }
    return route;
}

ProxyCursor::ProxyCursor(ProxyRoute route) : route_(std::move(route)) {
    if (route_.entries.empty()) {
        route_.entries.emplace_back();
    }
}

int ProxyCursor::limit() const {
    return route_.kind == RouteKind::kStatic ? kStaticUnreachableLimit : kScriptUnreachableLimit;
}

std::string ProxyCursor::where() const {
    std::string text = describe(entry());
    if (route_.entries.size() > 1) {
        text += " (entry " + std::to_string(at_ + 1) + " of " +
                std::to_string(route_.entries.size()) + ")";
    }
    return text;
}

ProxyCursor::Turn ProxyCursor::unreachable(std::string_view why) {
    if (route_.entries.size() < 2) {
        return {};
    }
    ++unreachable_in_a_row_;
    std::string line = describe(entry()) + " could not be reached (" + std::string(why) + ")";
    const std::size_t next = (at_ + 1) % route_.entries.size();
    if (unreachable_in_a_row_ < limit()) {
        return Turn{false, line + ", " + std::to_string(unreachable_in_a_row_) + " of " +
                               std::to_string(limit()) + " attempts in a row before " +
                               describe(route_.entries[next])};
    }
    if (limit() > 1) {
        line += ", " + std::to_string(unreachable_in_a_row_) + " attempts in a row";
    }
    at_ = next;
    unreachable_in_a_row_ = 0;
    line += next == 0 ? ": the list is used up; the next attempt starts again at "
                      : ": the next attempt takes ";
    return Turn{next != 0, line + where()};
}

}  // namespace zr::download
