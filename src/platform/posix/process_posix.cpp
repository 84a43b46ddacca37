/*
 * Starts other programs on POSIX from a single command-line string. The string is split into
 * arguments and handed to posix_spawn, after which a caller either leaves the child alone, blocks
 * until it ends, or polls it up to a time limit. Both public starters go through the same spawn
 * helper and differ in how the program is found and in what they report about its end.
 */
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "platform/process.h"

extern char** environ;

namespace zr::platform {
namespace {

// Splits a command line the way the Windows C runtime does for the common forms: blanks separate
// arguments, double quotes group them.
std::vector<std::string> split_command_line(std::string_view line) {
    std::vector<std::string> args;
    std::string current;
    bool quoted = false;
    bool have = false;
    for (char c : line) {
        if (c == '"') {
            quoted = !quoted;
            // A quote alone starts an argument, so a "" b gives three arguments, the middle one
            // empty. The quote characters themselves are dropped.
            have = true;
        } else if ((c == ' ' || c == '\t') && !quoted) {
            if (have) {
                args.push_back(std::move(current));
                current.clear();
                have = false;
            }
        } else {
            current.push_back(c);
            have = true;
        }
    }
    if (have) {
        args.push_back(std::move(current));
    }
    return args;
}

// With a null program, argv[0] is searched for in PATH; otherwise the given path is run and
// argv[0] is still the first word of the command line. pid is meaningful only when this returns
// true.
bool spawn(const std::string* program, std::string_view command_line, pid_t& pid) {
    std::vector<std::string> args = split_command_line(command_line);
    if (args.empty()) {
        return false;
    }
    // argv holds pointers into args, so args must not change or go away before the spawn call has
    // returned.
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    const int rc =
        program ? ::posix_spawn(&pid, program->c_str(), nullptr, nullptr, argv.data(), environ)
                : ::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
    return rc == 0;
}

}  // namespace

bool start_process(std::string_view command_line, bool wait, WindowMode /*window_mode*/) {
    pid_t pid = 0;
    if (!spawn(nullptr, command_line, pid)) {
        return false;
    }
    if (wait) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    // Without wait the child is left to run on; there is no input-idle state to wait for here.
    return true;
}

ProgramEnd run_program(const std::string& program, std::string_view command_line,
                       WindowMode /*window_mode*/, unsigned limit_ms) {
    ProgramEnd end;
    pid_t pid = 0;
    if (!spawn(&program, command_line, pid)) {
        end.os_error = static_cast<std::uint32_t>(errno);
        return end;
    }
    end.started = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            end.ended = true;
            // A child killed by a signal reports 128 plus the signal number, as shells do:
            // SIGKILL, 9, gives 137.
            end.exit_code = WIFEXITED(status) ? static_cast<std::uint32_t>(WEXITSTATUS(status))
                                              : 128u + static_cast<std::uint32_t>(WTERMSIG(status));
            return end;
        }
        // The deadline is looked at after waitpid, so a child that has already ended is reported
        // even when the limit is 0. At the limit the child is left running and ended stays false.
        if ((r < 0 && errno != EINTR) || std::chrono::steady_clock::now() >= deadline) {
            return end;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::string system_directory() {
    return "/usr/bin";
}

}  // namespace zr::platform
