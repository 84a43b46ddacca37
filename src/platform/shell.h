// Opening a link as the system does: a web address in the user's browser. UI thread.
#pragma once

#include <string_view>

namespace zr::platform {

// Opens target (UTF-8) with the shell's "open"; where the shell fails, starts the program that
// the file class of ".htm" opens with, target appended after a blank. True when either started;
// an empty target opens nothing. The shell may run a message loop of its own meanwhile ("open
// with", DDE), in which any window may be closed.
bool open_link(std::string_view target);

}  // namespace zr::platform
