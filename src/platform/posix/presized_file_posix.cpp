#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fault.h"
#include "platform/presized_file.h"

namespace zr::platform {

namespace {
Status io_failure(const std::string& what, int code) {
    return Status(ErrorKind::kIo, what, static_cast<std::uint32_t>(code));
}
}  // namespace

std::optional<std::int64_t> readable_file_size(const std::string& path) {
    if (fault::hit()) {
        return std::nullopt;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    struct stat st {};
    const bool ok = ::fstat(fd, &st) == 0;
    ::close(fd);
    if (!ok) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(st.st_size);
}

struct PresizedFile::Impl {
    int fd = -1;
    std::int64_t size = 0;
    ~Impl() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

PresizedFile::PresizedFile() = default;
PresizedFile::~PresizedFile() = default;
PresizedFile::PresizedFile(PresizedFile&&) noexcept = default;
PresizedFile& PresizedFile::operator=(PresizedFile&&) noexcept = default;

void PresizedFile::close() {
    impl_.reset();
}

Status PresizedFile::create(const std::string& path, std::int64_t size) {
    close();
    if (size <= 0) {
        return Status(ErrorKind::kIo, "create " + path + ": no size");
    }
    if (fault::hit()) {
        return io_failure("create " + path + ": injected", ENOSPC);
    }
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        return io_failure("create " + path, errno);
    }
    auto impl = std::make_unique<Impl>();
    impl->fd = fd;
    impl->size = size;
    if (fault::hit()) {
        return io_failure("size " + path + ": injected", ENOSPC);
    }
    // Reserve the blocks now, so that a full disk fails here rather than half-way through.
    int r = ::posix_fallocate(fd, 0, size);
    if (r == EOPNOTSUPP || r == EINVAL) {
        r = ::ftruncate(fd, size) == 0 ? 0 : errno;
    }
    if (r != 0) {
        return io_failure("size " + path, r);
    }
    impl_ = std::move(impl);
    return {};
}

Status PresizedFile::resize(std::int64_t size) {
    if (!impl_ || size <= 0) {
        return Status(ErrorKind::kIo, "resize: no file or no size");
    }
    if (fault::hit()) {
        return io_failure("resize: injected", ENOSPC);
    }
    if (::ftruncate(impl_->fd, size) != 0) {
        return io_failure("resize", errno);
    }
    const int r = ::posix_fallocate(impl_->fd, 0, size);
    if (r != 0 && r != EOPNOTSUPP && r != EINVAL) {
        return io_failure("resize", r);
    }
    impl_->size = size;
    return {};
}

Status PresizedFile::write(std::int64_t pos, std::span<const char> bytes) {
    if (!impl_ || pos < 0 || pos > impl_->size ||
        static_cast<std::int64_t>(bytes.size()) > impl_->size - pos) {
        return Status(ErrorKind::kIo, "write outside the file");
    }
    if (fault::hit()) {
        return io_failure("write: injected", ENOSPC);
    }
    while (!bytes.empty()) {
        const ssize_t n = ::pwrite(impl_->fd, bytes.data(), bytes.size(), pos);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return io_failure("write", n < 0 ? errno : EIO);
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
        pos += n;
    }
    return {};
}

}  // namespace zr::platform
