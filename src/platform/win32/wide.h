// Texts are UTF-8 everywhere above the platform layer; every Win32 call takes the wide form,
// converted here, so that titles and paths are right on any system code page.
#pragma once

#include <string>
#include <string_view>

namespace zr::win32 {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view wide);

}  // namespace zr::win32
