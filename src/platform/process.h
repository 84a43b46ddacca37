// Starting processes: the program's process-start operation, and running a system program to its
// end within a limit.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zr::platform {

// How a started program shows its first window: the process-start operation's modes 1..6, each
// the system's show command of the same name (Win32; POSIX has no windows to show).
enum class WindowMode : int {
    kHide = 1,
    kShowNormal = 2,
    kShowMinimized = 3,
    kShowMaximized = 4,
    kShowNoActivate = 5,
    kMinimize = 6,
};

// The program is taken from the head of the command line and searched as the system does.
// wait: until the process ends; otherwise until it waits for input, 1000 ms at most. Both process
// handles are closed. False when it can't start.
bool start_process(std::string_view command_line, bool wait,
                   WindowMode window_mode = WindowMode::kShowNormal);

// How a program that was run to its end did.
struct ProgramEnd {
    bool started = false;
    bool ended = false;           // within the limit
    std::uint32_t exit_code = 0;  // when it ended
    std::uint32_t os_error = 0;   // when it could not start
};

// Runs exactly `program` (a full path, no search) with the command line and waits up to
// limit_ms for its end.
ProgramEnd run_program(const std::string& program, std::string_view command_line,
                       WindowMode window_mode, unsigned limit_ms);

// The system directory without a trailing separator (GetSystemDirectoryW on Windows).
std::string system_directory();

}  // namespace zr::platform
