// The one place that reads the command line. The updater is started without arguments; the only
// other starts are its own, listed here; the mode found is kept in the state (state/start_mode.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "install/installation.h"
#include "state/start_mode.h"

namespace zr::app {

struct StartArgument {
    std::string_view text;
    state::StartMode mode;
};

// Every argument the updater recognises; each counts only alone on the command line.
inline constexpr StartArgument kStartArguments[] = {
    {"--elevated-helper", state::StartMode::kElevatedHelper},
    {install::kRepairArgument, state::StartMode::kRepair},
};

// The argument that asks for mode; empty for kUpdate.
std::string_view start_argument(state::StartMode mode);

// Splits a command line by the system's rules: the program name up to a blank (or within
// quotes), then arguments separated by blanks, where quotes group and backslashes escape quotes.
std::vector<std::string> split_command_line(std::string_view line);

// A recognised argument alone after the program name gives its mode; anything else is the usual
// start, and the command line is otherwise left unread.
state::StartMode start_mode_from(std::string_view command_line);

}  // namespace zr::app
