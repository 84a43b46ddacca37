#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "platform/log_file.h"
#include "platform/posix/unique_fd.h"

namespace zr::platform {

struct LogFile::Impl {
    posix::UniqueFd fd;
};

namespace {

// An empty LogFile hands the system -1, which every call refuses.
int fd_of(const std::unique_ptr<LogFile::Impl>& impl) {
    return impl ? impl->fd.get() : -1;
}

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

LogFile::LogFile() = default;
LogFile::~LogFile() = default;
LogFile::LogFile(LogFile&&) noexcept = default;
LogFile& LogFile::operator=(LogFile&&) noexcept = default;

Status LogFile::open(const std::string& path, LogFile& out) {
    out = LogFile();
    posix::UniqueFd fd(
        ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd) {
        return log_error("opening the log");
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        return log_error("reading the log's kind");
    }
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1) {
        return log_error("the log is a link to another file", 0);
    }
    out.impl_ = std::make_unique<Impl>();
    out.impl_->fd = std::move(fd);
    return {};
}

Status LogFile::size(std::uint64_t& out) const {
    struct stat st {};
    if (::fstat(fd_of(impl_), &st) != 0) {
        return log_error("reading the log's size");
    }
    out = static_cast<std::uint64_t>(st.st_size);
    return {};
}

Status LogFile::read_at(std::uint64_t offset, std::size_t count, std::string& out) const {
    out.assign(count, '\0');
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::pread(fd_of(impl_), out.data() + done, out.size() - done,
                                  static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return log_error("reading the log");
        }
        if (n == 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    out.resize(done);
    return {};
}

Status LogFile::replace(std::string_view bytes) {
    if (::ftruncate(fd_of(impl_), 0) != 0) {
        return log_error("emptying the log");
    }
    return write_all(fd_of(impl_), bytes);  // O_APPEND: from the new end, 0
}

Status LogFile::append(std::string_view bytes) {
    return write_all(fd_of(impl_), bytes);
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
