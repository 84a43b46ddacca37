// Names that Windows gives a meaning of their own in every folder: its device names. Plain text
// rules, the same on every target, so that every name the updater takes from outside (a
// server's file name, a package's entry) is checked against one list.
#pragma once

#include <string_view>

namespace zr::platform {

// One path component that opens a device instead of a file: CON, PRN, AUX, NUL, COM1-COM9,
// LPT1-LPT9 (and the superscript digits that newer Windows reserves too), CONIN$ and CONOUT$, in
// any case, alone or before an extension ("aux.zip", "nul.tar.gz"), with blanks before the dot.
bool reserved_device_name(std::string_view component);

}  // namespace zr::platform
