// The user's run-once list: a command that the system runs once at the user's next logon
// (HKCU\Software\Microsoft\Windows\CurrentVersion\RunOnce). Native builds keep it in memory.
#pragma once

#include <optional>
#include <string>

#include "platform/error.h"

namespace zr::platform {

// Sets (or replaces) the value `name` to the command line, through to the disk before it returns.
Status set_run_once(const std::string& name, const std::string& command_line);
// Ok also when there was no such value.
Status remove_run_once(const std::string& name);
// The command line now registered under `name`, if any.
std::optional<std::string> run_once(const std::string& name);

}  // namespace zr::platform
