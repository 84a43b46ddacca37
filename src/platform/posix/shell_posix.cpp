#include "platform/shell.h"

namespace zr::platform {

// Native builds are headless: nothing to open a link with.
bool open_link(std::string_view /*target*/) {
    return false;
}

}  // namespace zr::platform
