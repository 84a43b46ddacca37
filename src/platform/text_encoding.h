// Texts of other code pages into UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace zr::platform {

// GBK (code page 936) to UTF-8; false when the bytes are not valid GBK.
bool gbk_to_utf8(std::string_view gbk, std::string& utf8);

}  // namespace zr::platform
