#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string_view>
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

// The path as the kernel would name the file: absolute, without "." parts or repeated
// separators. ".." is left as it stands: resolving it by the text would step over links.
std::string absolute_path(const std::string& path) {
    std::string full = path;
    if (full.empty() || full[0] != '/') {
        char here[PATH_MAX];
        if (::getcwd(here, sizeof here) == nullptr) {
            return {};
        }
        full = std::string(here) + "/" + full;
    }
    std::string out;
    std::size_t at = 0;
    while (at < full.size()) {
        const std::size_t end = std::min(full.find('/', at), full.size());
        const std::string_view part = std::string_view(full).substr(at, end - at);
        if (!part.empty() && part != ".") {
            out += '/';
            out += part;
        }
        at = end + 1;
    }
    return out.empty() ? "/" : out;
}

// The path that the descriptor leads to, every link followed, as the kernel names it.
bool path_of(int fd, std::string& out) {
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    char target[PATH_MAX + 1];
    const ssize_t n = ::readlink(link.c_str(), target, PATH_MAX);
    if (n <= 0 || n >= PATH_MAX) {
        return false;
    }
    out.assign(target, static_cast<std::size_t>(n));
    return true;
}

}  // namespace

LogFile::LogFile() = default;
LogFile::~LogFile() = default;
LogFile::LogFile(LogFile&&) noexcept = default;
LogFile& LogFile::operator=(LogFile&&) noexcept = default;

Status LogFile::open(const std::string& path, LogFile& out) {
    out = LogFile();
    const std::string meant = absolute_path(path);
    const std::size_t slash = meant.rfind('/');
    if (meant.empty() || slash == std::string::npos || slash + 1 == meant.size()) {
        return log_error("finding the log's folder", ENOENT);
    }
    const std::string folder = slash == 0 ? "/" : meant.substr(0, slash);
    // The folder first, wherever a link leads its name: it must be the folder meant before the
    // log is made in it, and it stays the one checked while the log is opened.
    posix::UniqueFd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) {
        return log_error("opening the log's folder");
    }
    std::string opened;
    if (!path_of(dir.get(), opened)) {
        return log_error("reading the log's folder");
    }
    if (opened != folder) {
        return log_error("the log's folder leads elsewhere (a link on the way)", 0);
    }
    posix::UniqueFd fd(::openat(dir.get(), meant.c_str() + slash + 1,
                                O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644));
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
    if (!path_of(fd.get(), opened) || opened != meant) {
        return log_error("the log's folder leads elsewhere (a link on the way)", 0);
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
