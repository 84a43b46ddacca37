#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fault.h"
#include "platform/mapped_file.h"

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

struct MappedFile::Impl {
    int fd = -1;
    std::int64_t size = 0;
    char* view = nullptr;
    std::int64_t view_pos = 0;
    std::size_t view_len = 0;

    void unmap() {
        if (view != nullptr) {
            ::munmap(view, view_len);
            view = nullptr;
            view_len = 0;
        }
    }
    ~Impl() {
        unmap();
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

MappedFile::MappedFile() = default;
MappedFile::~MappedFile() = default;
MappedFile::MappedFile(MappedFile&&) noexcept = default;
MappedFile& MappedFile::operator=(MappedFile&&) noexcept = default;

void MappedFile::close() {
    impl_.reset();
}

Status MappedFile::create(const std::string& path, std::int64_t size) {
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
    // Reserve the blocks now so that a full disk fails here, not as a fault inside a view.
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

Status MappedFile::view(std::int64_t pos, std::size_t length, char*& out) {
    out = nullptr;
    if (!impl_ || pos < 0 || length > kMaxSpan ||
        pos + static_cast<std::int64_t>(length) > impl_->size) {
        return Status(ErrorKind::kIo, "view outside the file");
    }
    Impl& m = *impl_;
    if (m.view == nullptr || pos < m.view_pos ||
        pos + static_cast<std::int64_t>(length) >
            m.view_pos + static_cast<std::int64_t>(m.view_len)) {
        m.unmap();
        if (fault::hit()) {
            return io_failure("map: injected", ENOMEM);
        }
        static const std::int64_t page = ::sysconf(_SC_PAGESIZE);
        const std::int64_t base = pos / page * page;
        const std::int64_t len = std::min<std::int64_t>(kWindow, m.size - base);
        void* p = ::mmap(nullptr, static_cast<std::size_t>(len), PROT_READ | PROT_WRITE, MAP_SHARED,
                         m.fd, base);
        if (p == MAP_FAILED) {
            return io_failure("map", errno);
        }
        m.view = static_cast<char*>(p);
        m.view_pos = base;
        m.view_len = static_cast<std::size_t>(len);
    }
    out = m.view + (pos - m.view_pos);
    return {};
}

}  // namespace zr::platform
