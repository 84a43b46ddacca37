// How this process was started: the one place that reads the command line. The updater is
// started without arguments; the only other starts are its own, listed here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "install/installation.h"

namespace zr::app {

enum class StartMode : std::uint8_t {
    kUpdate,          // the usual start, whatever else the command line holds
    kElevatedHelper,  // started elevated by an instance that could not write the run directory;
                      // updates as always but leaves the application's start to that instance
    kRepair,          // started by the system at logon while an installation ran: repairs the
                      // run directory and ends, without a window
};

struct StartArgument {
    std::string_view text;
    StartMode mode;
};

// Every argument the updater recognises; each counts only alone on the command line.
inline constexpr StartArgument kStartArguments[] = {
    {"--elevated-helper", StartMode::kElevatedHelper},
    {install::kRepairArgument, StartMode::kRepair},
};

// The argument that asks for mode; empty for kUpdate.
std::string_view start_argument(StartMode mode);

// Splits a command line by the system's rules: the program name up to a blank (or within
// quotes), then arguments separated by blanks, where quotes group and backslashes escape quotes.
std::vector<std::string> split_command_line(std::string_view line);

// A recognised argument alone after the program name gives its mode; anything else is the usual
// start, and the command line is otherwise left unread.
StartMode start_mode_from(std::string_view command_line);

// The mode of this process, found once at start-up; kUpdate until then. Any thread.
StartMode start_mode();
void set_start_mode(StartMode mode);

}  // namespace zr::app
