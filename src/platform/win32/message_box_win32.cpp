#include "platform/message_box.h"
#include "platform/win32/unique_handle.h"
#include "platform/win32/wide.h"

namespace zr::platform {

void message_box(std::string_view text, std::string_view title, unsigned style) {
    if ((style & kMbSystemModal) == 0) {
        style |= kMbTaskModal;
    }
    ::MessageBoxW(nullptr, win32::widen(text).c_str(), win32::widen(title).c_str(), style);
}

}  // namespace zr::platform
