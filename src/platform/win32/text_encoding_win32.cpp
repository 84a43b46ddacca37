/*
 * Converts GBK text to UTF-8 by way of UTF-16, refusing malformed input instead of replacing it.
 */
#include "platform/text_encoding.h"
#include "platform/win32/unique_handle.h"
#include "platform/win32/wide.h"

namespace zr::platform {

bool gbk_to_utf8(std::string_view gbk, std::string& utf8) {
    utf8.clear();
    // Handled apart because MultiByteToWideChar fails on a length of 0.
    if (gbk.empty()) {
        return true;
    }
    const int size = static_cast<int>(gbk.size());
    // The first call only measures and validates.
    const int n = ::MultiByteToWideChar(936, MB_ERR_INVALID_CHARS, gbk.data(), size, nullptr, 0);
    if (n <= 0) {
        return false;
    }
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(936, MB_ERR_INVALID_CHARS, gbk.data(), size, wide.data(), n);
    utf8 = win32::narrow(wide);
    return true;
}

}  // namespace zr::platform
