#include "platform/file_names.h"

#include <algorithm>
#include <array>
#include <string>

namespace zr::platform {

bool reserved_device_name(std::string_view component) {
    std::string_view base = component.substr(0, component.find('.'));
    while (!base.empty() && base.back() == ' ') {
        base.remove_suffix(1);
    }
    std::string up(base);
    for (char& c : up) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    static constexpr std::array<std::string_view, 6> kPlain = {"CON", "PRN",    "AUX",
                                                               "NUL", "CONIN$", "CONOUT$"};
    if (std::find(kPlain.begin(), kPlain.end(), up) != kPlain.end()) {
        return true;
    }
    if (up.size() >= 4 && (up.starts_with("COM") || up.starts_with("LPT"))) {
        const std::string_view digit = std::string_view(up).substr(3);
        if (digit.size() == 1 && digit[0] >= '1' && digit[0] <= '9') {
            return true;
        }
        // ¹, ² and ³ in UTF-8.
        if (digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3") {
            return true;
        }
    }
    return false;
}

}  // namespace zr::platform
