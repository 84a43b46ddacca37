// The plain text rules for names that come from outside (a server's file name, a package's
// entry, a text bound for the run log): the device names that Windows gives a meaning of their
// own in every folder, and well-formed UTF-8. The same on every target, and one place for each,
// so that every such name is checked against one list.
#pragma once

#include <cstddef>
#include <string_view>

namespace zr::platform {

// Length of the well-formed UTF-8 sequence at the start of text (1 for an ASCII byte); 0 when
// none starts there: a stray continuation byte, an overlong form, a surrogate, a code point
// beyond U+10FFFF, a sequence cut short, or no text at all.
std::size_t utf8_sequence_length(std::string_view text);

// Well-formed UTF-8 throughout (the empty text is).
bool valid_utf8(std::string_view text);

// One path component that opens a device instead of a file: CON, PRN, AUX, NUL, COM1-COM9,
// LPT1-LPT9 (and the superscript digits that newer Windows reserves too), CONIN$ and CONOUT$, in
// any case, alone or before an extension ("aux.zip", "nul.tar.gz"), with blanks before the dot.
bool reserved_device_name(std::string_view component);

}  // namespace zr::platform
