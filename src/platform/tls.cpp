// The TLS pieces both backends share: failure names and pin lists.
#include <string_view>

#include "platform/tls.h"

namespace zr::platform {

// There is no default case, so a compiler can warn when a new failure has no text here; a value
// outside the enum falls through to "unknown". The texts are literals, so the pointer stays valid.
const char* to_string(TlsFailure failure) {
    switch (failure) {
        case TlsFailure::kNone:
            return "ok";
        case TlsFailure::kOs:
            return "system failure";
        case TlsFailure::kTimeout:
            return "timed out";
        case TlsFailure::kCancelled:
            return "stopped";
        case TlsFailure::kHandshake:
            return "server broke off the handshake";
        case TlsFailure::kProtocol:
            return "server sent an alert or a bad record";
        case TlsFailure::kProtocolVersion:
            return "server offers no TLS 1.2 or newer";
        case TlsFailure::kUntrustedChain:
            return "certificate does not chain to a trusted root";
        case TlsFailure::kNameMismatch:
            return "certificate is for another host";
        case TlsFailure::kExpired:
            return "certificate expired or not yet valid";
        case TlsFailure::kUsage:
            return "certificate is not for server authentication";
        case TlsFailure::kPin:
            return "no pinned key in the certificate chain";
        case TlsFailure::kTruncated:
            return "connection ended without close_notify";
    }
    return "unknown";
}

// One pass, as valid_pin_list reads the list: each pin decoded once, where it is checked.
bool parse_pins(std::string_view list, std::vector<SpkiPin>& out) {
    out.clear();
    if (list.empty()) {
        return true;
    }
    for (;;) {
        const std::size_t end = list.find(';');
        if (!base64_decode(list.substr(0, end), out.emplace_back())) {
            out.clear();
            return false;
        }
        if (end == std::string_view::npos) {
            return true;
        }
        list.remove_prefix(end + 1);
    }
}

}  // namespace zr::platform
