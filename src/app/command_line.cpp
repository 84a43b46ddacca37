/*
 * Turns the raw command line into a start mode, and a mode back into the argument that asks for
 * it, both from the one table kStartArguments, so the two directions cannot drift apart. Splitting
 * comes first and keeps the program name as element 0, even when it is empty. The mode is then
 * decided from the element count and an exact, case-sensitive comparison; what matches no entry
 * becomes kUpdate.
 */
#include "app/command_line.h"

namespace zr::app {
namespace {

bool blank(char c) {
    return c == ' ' || c == '\t';
}

}  // namespace

std::string_view start_argument(state::StartMode mode) {
    for (const StartArgument& a : kStartArguments) {
        if (a.mode == mode) {
            return a.text;
        }
    }
    return {};
}

std::vector<std::string> split_command_line(std::string_view line) {
    std::vector<std::string> args;
    std::size_t i = 0;
    // The program name knows no escapes: a path ends with a backslash at times.
    std::string program;
    if (i < line.size() && line[i] == '"') {
        ++i;
        while (i < line.size() && line[i] != '"') {
            program.push_back(line[i++]);
        }
        if (i < line.size()) {
            ++i;
        }
    } else {
        while (i < line.size() && !blank(line[i])) {
            program.push_back(line[i++]);
        }
    }
    args.push_back(std::move(program));

    for (;;) {
        while (i < line.size() && blank(line[i])) {
            ++i;
        }
        if (i >= line.size()) {
            break;
        }
        std::string arg;
        bool quoted = false;
        while (i < line.size() && (quoted || !blank(line[i]))) {
            if (line[i] == '\\') {
                std::size_t slashes = 0;
                while (i < line.size() && line[i] == '\\') {
                    ++slashes;
                    ++i;
                }
                if (i < line.size() && line[i] == '"') {
                    // 2n backslashes and a quote: n backslashes and a quote that groups;
                    // 2n+1: n backslashes and the quote itself.
                    arg.append(slashes / 2, '\\');
                    // Three backslashes and a quote give one backslash and a literal quote. After
                    // an even count the quote is left unread, so that the next pass treats it as
                    // grouping.
                    if (slashes % 2 == 1) {
                        arg.push_back('"');
                        ++i;
                    }
                } else {
                    arg.append(slashes, '\\');
                }
            } else if (line[i] == '"') {
                if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
                    arg.push_back('"');  // "" inside quotes is one quote
                    i += 2;
                } else {
                    quoted = !quoted;
                    ++i;
                }
            } else {
                arg.push_back(line[i++]);
            }
        }
        // Pushed even when empty: a bare pair of quotes is an argument and counts in
        // start_mode_from.
        args.push_back(std::move(arg));
    }
    return args;
}

state::StartMode start_mode_from(std::string_view command_line) {
    const std::vector<std::string> args = split_command_line(command_line);
    // The program name plus one argument: with anything more after --elevated-helper the size is
    // at least 3 and the start is the usual one.
    if (args.size() != 2) {
        return state::StartMode::kUpdate;
    }
    for (const StartArgument& a : kStartArguments) {
        if (args[1] == a.text) {
            return a.mode;
        }
    }
    return state::StartMode::kUpdate;
}

}  // namespace zr::app
