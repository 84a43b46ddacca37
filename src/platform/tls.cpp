// The TLS pieces both backends share: failure names and pin lists.
#include <algorithm>
#include <string_view>

#include "platform/tls.h"

namespace zr::platform {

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

bool parse_pins(std::string_view list, std::vector<SpkiPin>& out) {
    out.clear();
    if (!valid_pin_list(list)) {
        return false;
    }
    while (!list.empty()) {
        SpkiPin pin{};
        if (!base64_decode(list.substr(0, 44), pin)) {
            out.clear();
            return false;  // valid_pin_list has read each one as a pin already
        }
        list.remove_prefix(std::min<std::size_t>(list.size(), 45));
        out.push_back(pin);
    }
    return true;
}

}  // namespace zr::platform
