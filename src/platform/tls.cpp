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
    constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    while (!list.empty()) {
        const std::string_view text = list.substr(0, 44);
        list.remove_prefix(std::min<std::size_t>(list.size(), 45));
        SpkiPin pin{};
        std::uint32_t bits = 0;
        int held = 0;
        std::size_t at = 0;
        for (std::size_t i = 0; i < 43; ++i) {
            bits = (bits << 6) | static_cast<std::uint32_t>(kAlphabet.find(text[i]));
            held += 6;
            if (held >= 8) {
                held -= 8;
                pin[at++] = static_cast<std::uint8_t>(bits >> held);
                bits &= (1u << held) - 1;
            }
        }
        out.push_back(pin);
    }
    return true;
}

}  // namespace zr::platform
