#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "platform/fault.h"
#include "platform/files.h"
#include "platform/posix/unique_fd.h"

namespace zr::platform {

struct File::Impl {
    posix::UniqueFd fd;
};

namespace {

Status io_error(const char* what, const std::string& path, int code = errno) {
    return Status(ErrorKind::kIo, std::string(what) + " " + path, static_cast<std::uint32_t>(code));
}

// An empty File hands the system -1, which every call refuses.
int fd_of(const std::unique_ptr<File::Impl>& impl) {
    return impl ? impl->fd.get() : -1;
}

Status open_with(const std::string& path, int flags, const char* what,
                 std::unique_ptr<File::Impl>& impl) {
    if (fault::hit()) {
        return io_error(what, path, EIO);
    }
    posix::UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC, 0644));
    if (!fd) {
        return io_error(what, path);
    }
    impl = std::make_unique<File::Impl>();
    impl->fd = std::move(fd);
    return {};
}

// Ticks of 100 ns since 1601 to a timespec since 1970.
timespec to_timespec(std::int64_t ticks) {
    constexpr std::int64_t kEpochDelta = 116444736000000000;  // 1601..1970 in ticks
    const std::int64_t since_1970 = ticks - kEpochDelta;
    std::int64_t sec = since_1970 / 10000000;
    std::int64_t rest = since_1970 % 10000000;
    if (rest < 0) {
        rest += 10000000;
        sec -= 1;
    }
    return timespec{static_cast<time_t>(sec), static_cast<long>(rest * 100)};
}

}  // namespace

File::File() = default;
File::~File() = default;
File::File(File&&) noexcept = default;
File& File::operator=(File&&) noexcept = default;

Status File::open_read(const std::string& path, File& out) {
    return open_with(path, O_RDONLY, "opening", out.impl_);
}
Status File::open_alone(const std::string& path, File& out) {
    if (Status opened = open_with(path, O_RDONLY, "opening", out.impl_); !opened.ok()) {
        return opened;
    }
    if (::flock(fd_of(out.impl_), LOCK_EX | LOCK_NB) != 0) {
        const int code = errno;
        out = File();
        return io_error("opening", path, code);
    }
    return {};
}
Status File::create_new(const std::string& path, File& out) {
    return open_with(path, O_WRONLY | O_CREAT | O_EXCL, "creating", out.impl_);
}

Status File::size(std::uint64_t& out) const {
    struct stat st {};
    if (::fstat(fd_of(impl_), &st) != 0) {
        return Status(ErrorKind::kIo, "reading the file size", static_cast<std::uint32_t>(errno));
    }
    out = static_cast<std::uint64_t>(st.st_size);
    return {};
}

Status File::read_at(std::uint64_t offset, std::span<std::uint8_t> data) const {
    if (fault::hit()) {
        return Status(ErrorKind::kIo, "reading", EIO);
    }
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::pread(fd_of(impl_), data.data() + done, data.size() - done,
                                  static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return Status(ErrorKind::kIo, "reading at " + std::to_string(offset + done),
                          static_cast<std::uint32_t>(errno));
        }
        if (n == 0) {
            return Status(ErrorKind::kIo,
                          "reading past the end at " + std::to_string(offset + done));
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

Status File::write(std::span<const std::uint8_t> data) {
    if (fault::hit()) {
        return Status(ErrorKind::kIo, "writing", ENOSPC);
    }
    fault::count_written(data.size());
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd_of(impl_), data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return Status(ErrorKind::kIo, "writing", static_cast<std::uint32_t>(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

Status File::flush() {
    if (fault::hit()) {
        return Status(ErrorKind::kIo, "flushing", EIO);
    }
    if (::fsync(fd_of(impl_)) != 0) {
        return Status(ErrorKind::kIo, "flushing", static_cast<std::uint32_t>(errno));
    }
    return {};
}

Status File::truncate(std::uint64_t size) {
    if (fault::hit()) {
        return Status(ErrorKind::kIo, "cutting the file back", EIO);
    }
    if (::ftruncate(fd_of(impl_), static_cast<off_t>(size)) != 0 ||
        ::lseek(fd_of(impl_), static_cast<off_t>(size), SEEK_SET) < 0) {
        return Status(ErrorKind::kIo, "cutting the file back", static_cast<std::uint32_t>(errno));
    }
    return {};
}

Status File::set_times(const FileTimes& times) {
    if (fault::hit()) {
        return Status(ErrorKind::kIo, "setting file times", EIO);
    }
    timespec ts[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
    if (times.access) {
        ts[0] = to_timespec(*times.access);
    }
    if (times.write) {
        ts[1] = to_timespec(*times.write);
    }
    if (::futimens(fd_of(impl_), ts) != 0) {
        return Status(ErrorKind::kIo, "setting file times", static_cast<std::uint32_t>(errno));
    }
    return {};
}

Status File::close() {
    if (!impl_) {
        return {};
    }
    // Taken from the owner, so that the close's own result can be reported.
    const int fd = impl_->fd.release();
    impl_.reset();
    if (fault::hit()) {
        ::close(fd);
        return Status(ErrorKind::kIo, "closing", EIO);
    }
    if (::close(fd) != 0) {
        return Status(ErrorKind::kIo, "closing", static_cast<std::uint32_t>(errno));
    }
    return {};
}

PathKind path_kind(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return PathKind::kNone;
    }
    return S_ISDIR(st.st_mode) ? PathKind::kDirectory : PathKind::kFile;
}

Status get_attributes(const std::string& path, std::uint32_t& out) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return io_error("reading attributes of", path);
    }
    out = static_cast<std::uint32_t>(st.st_mode & 07777);
    return {};
}

Status set_attributes(const std::string& path, std::uint32_t attributes) {
    if (fault::hit()) {
        return io_error("setting attributes of", path, EIO);
    }
    if (::chmod(path.c_str(), static_cast<mode_t>(attributes & 07777)) != 0) {
        return io_error("setting attributes of", path);
    }
    return {};
}

Status set_normal_attributes(const std::string& path) {
    std::uint32_t mode = 0;
    if (Status read = get_attributes(path, mode); !read.ok()) {
        return read;
    }
    return set_attributes(path, mode | S_IRUSR | S_IWUSR);
}

Status create_directory(const std::string& path) {
    if (fault::hit()) {
        return io_error("creating folder", path, EIO);
    }
    if (::mkdir(path.c_str(), 0755) != 0) {
        return io_error("creating folder", path);
    }
    return {};
}

Status remove_directory(const std::string& path) {
    if (fault::hit()) {
        return io_error("removing folder", path, EIO);
    }
    if (::rmdir(path.c_str()) != 0) {
        return io_error("removing folder", path);
    }
    return {};
}

Status move_file(const std::string& from, const std::string& to) {
    if (fault::hit()) {
        return io_error("renaming", from, EIO);
    }
    // One atomic rename that refuses an existing target, as MoveFileW does; where the file
    // system can't, a rename after a look at the target (still one step for the names).
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return {};
    }
    if (errno != EINVAL && errno != ENOSYS) {
        return io_error("renaming", from);
    }
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0) {
        return io_error("renaming", from, EEXIST);
    }
    if (::rename(from.c_str(), to.c_str()) != 0) {
        return io_error("renaming", from);
    }
    return {};
}

Status replace_file(const std::string& from, const std::string& to) {
    if (fault::hit()) {
        return io_error("renaming", from, EIO);
    }
    if (::rename(from.c_str(), to.c_str()) != 0) {
        return io_error("renaming", from);
    }
    return {};
}

Status check_movable(const std::string& path) {
    if (fault::hit()) {
        return io_error("opening for the move", path, EIO);
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        return io_error("opening for the move", path);
    }
    return {};
}

Status set_hidden(const std::string&) {
    return {};
}

Status delete_file(const std::string& path) {
    if (fault::hit()) {
        return io_error("deleting", path, EIO);
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        return io_error("deleting", path, EISDIR);
    }
    if (::unlink(path.c_str()) != 0) {
        return io_error("deleting", path);
    }
    return {};
}

Status delete_at_reboot(const std::string& path) {
    return Status(ErrorKind::kUnsupported, "deleting at restart " + path);
}

Status list_directory(const std::string& path, std::vector<std::string>& names) {
    names.clear();
    if (fault::hit()) {
        return io_error("listing", path, EIO);
    }
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) {
        return io_error("listing", path);
    }
    while (const dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    ::closedir(dir);
    return {};
}

Status file_system_of(const std::string& folder, FileSystem& out) {
    out = FileSystem{};
    struct statfs fs {};
    if (::statfs(folder.c_str(), &fs) != 0) {
        return io_error("reading the file system of", folder);
    }
    // By its number (statfs's f_type): POSIX renames ride no log, whatever the file system.
    char hex[24];
    std::snprintf(hex, sizeof hex, "0x%lx", static_cast<unsigned long>(fs.f_type));
    out.name = hex;
    return {};
}

Status flush_folder(const std::string& folder) {
    if (fault::hit()) {
        return io_error("flushing the folder", folder, EIO);
    }
    const posix::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) {
        return io_error("opening the folder", folder);
    }
    if (::fsync(fd.get()) != 0) {
        return io_error("flushing the folder", folder);
    }
    return {};
}

bool is_busy(const Status& status) {
    return status.kind() == ErrorKind::kIo &&
           (status.error().os_code == EBUSY || status.error().os_code == ETXTBSY ||
            status.error().os_code == EWOULDBLOCK);
}

}  // namespace zr::platform
