// Rights in the run directory and the elevated helper: the write check, the token's elevation,
// starting this program again with the verb "runas" and waiting for it, and the command line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace zr::platform {

// The command line as the system gave it to the process, program name included (UTF-8).
std::string command_line();

// Creates and deletes a hidden temporary file in dir, which proves that the update can write
// there. The file is deleted even if the process dies meanwhile (Win32: delete on close).
Status check_write_access(const std::string& dir);

// The failure is for lack of rights (access denied), which an elevated process may not meet.
bool is_access_denied(const Status& status);

// The process runs with an elevated token (Win32); as root (POSIX). False when it can't be told.
bool process_elevated();

// Starts this program's executable again with the verb "runas" (the system's consent prompt)
// and exactly the one argument, in the run directory, and waits for its end while taking the
// calling thread's messages; exit_code gets the helper's exit code. kCancelled when the user
// declined the prompt. UI thread, before any window. kUnsupported on POSIX.
Status run_elevated_copy(std::string_view argument, std::uint32_t& exit_code);

}  // namespace zr::platform
