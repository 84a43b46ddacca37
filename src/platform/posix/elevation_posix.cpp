// Native builds run the write check for real; there is no elevated helper to start.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/elevation.h"

namespace zr::platform {

std::string command_line() {
    return {};
}

Status check_write_access(const std::string& dir) {
    if (dir.empty()) {
        return Status(ErrorKind::kIo, "no run directory to check");
    }
    const std::string path = dir + "/.zrupdater-" + std::to_string(::getpid()) + ".tmp";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        return Status(ErrorKind::kIo, "creating a file in " + dir,
                      static_cast<std::uint32_t>(errno));
    }
    ::close(fd);
    if (::unlink(path.c_str()) != 0) {
        return Status(ErrorKind::kIo, "deleting a file in " + dir,
                      static_cast<std::uint32_t>(errno));
    }
    return {};
}

bool is_access_denied(const Status& status) {
    const std::uint32_t code = status.error().os_code;
    return !status.ok() && (code == EACCES || code == EPERM);
}

bool process_elevated() {
    return ::geteuid() == 0;
}

Status run_elevated_copy(std::string_view, std::uint32_t& exit_code) {
    exit_code = 0;
    return Status(ErrorKind::kUnsupported, "no elevated helper on this system");
}

}  // namespace zr::platform
