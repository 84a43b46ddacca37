#include <cstdio>
#include <string>

#include "platform/message_box.h"

namespace zr::platform {

// Native builds have no windows: the box becomes a line on stderr and closes at once.
void message_box(std::string_view text, std::string_view title, unsigned /*style*/) {
    std::string line(title);
    line += ": ";
    line += text;
    line += '\n';
    std::fputs(line.c_str(), stderr);
}

}  // namespace zr::platform
