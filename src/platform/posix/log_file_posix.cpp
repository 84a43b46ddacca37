#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "platform/log_file.h"

namespace zr::platform {
namespace {

Status log_error(const char* what, int code = errno) {
    return Status(ErrorKind::kIo, what, static_cast<std::uint32_t>(code));
}

Status write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return log_error("writing the log");
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace

LogFile::~LogFile() {
    if (native_ != -1) {
        ::close(static_cast<int>(native_));
    }
}
LogFile::LogFile(LogFile&& other) noexcept : native_(std::exchange(other.native_, -1)) {}
LogFile& LogFile::operator=(LogFile&& other) noexcept {
    if (this != &other) {
        if (native_ != -1) {
            ::close(static_cast<int>(native_));
        }
        native_ = std::exchange(other.native_, -1);
    }
    return *this;
}

Status LogFile::open(const std::string& path, LogFile& out) {
    out = LogFile();
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        return log_error("opening the log");
    }
    out.native_ = fd;
    return {};
}

Status LogFile::size(std::uint64_t& out) const {
    struct stat st {};
    if (::fstat(static_cast<int>(native_), &st) != 0) {
        return log_error("reading the log's size");
    }
    out = static_cast<std::uint64_t>(st.st_size);
    return {};
}

Status LogFile::read_all(std::string& out) const {
    std::uint64_t size = 0;
    if (Status s = this->size(size); !s) {
        return s;
    }
    out.assign(static_cast<std::size_t>(size), '\0');
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::pread(static_cast<int>(native_), out.data() + done, out.size() - done,
                                  static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return log_error("reading the log");
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

Status LogFile::replace(std::string_view bytes) {
    if (::ftruncate(static_cast<int>(native_), 0) != 0) {
        return log_error("emptying the log");
    }
    return write_all(static_cast<int>(native_), bytes);  // O_APPEND: from the new end, 0
}

Status LogFile::append(std::string_view bytes) {
    return write_all(static_cast<int>(native_), bytes);
}

std::string temp_directory() {
    const char* dir = std::getenv("TMPDIR");
    std::string path = dir != nullptr && *dir != '\0' ? dir : "/tmp";
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    return path;
}

std::string system_description() {
    utsname u{};
    if (::uname(&u) != 0) {
        return "POSIX";
    }
    return std::string(u.sysname) + " " + u.release;
}

}  // namespace zr::platform
