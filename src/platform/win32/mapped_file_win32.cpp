#include <windows.h>

#include <algorithm>

#include "platform/fault.h"
#include "platform/mapped_file.h"
#include "platform/win32/unique_handle.h"
#include "platform/win32/wide.h"

namespace zr::platform {

namespace {

Status io_failure(const std::string& what, DWORD code) {
    return Status(ErrorKind::kIo, what, code);
}

std::int64_t granularity() {
    static const std::int64_t g = [] {
        SYSTEM_INFO info;
        ::GetSystemInfo(&info);
        return static_cast<std::int64_t>(info.dwAllocationGranularity);
    }();
    return g;
}

}  // namespace

std::optional<std::int64_t> readable_file_size(const std::string& path) {
    if (fault::hit()) {
        return std::nullopt;
    }
    win32::FileHandle file(::CreateFileW(win32::widen(path).c_str(), GENERIC_READ,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        return std::nullopt;
    }
    LARGE_INTEGER size;
    if (!::GetFileSizeEx(file.get(), &size)) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(size.QuadPart);
}

struct MappedFile::Impl {
    win32::FileHandle file;
    win32::KernelHandle mapping;
    win32::MappedView view;  // declared last: unmapped first
    std::int64_t size = 0;
    std::int64_t view_pos = 0;
    std::size_t view_len = 0;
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
        return io_failure("create " + path + ": injected", ERROR_ACCESS_DENIED);
    }
    auto impl = std::make_unique<Impl>();
    impl->file.reset(::CreateFileW(win32::widen(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_NEW,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!impl->file) {
        return io_failure("create " + path, ::GetLastError());
    }
    if (fault::hit()) {
        return io_failure("map " + path + ": injected", ERROR_DISK_FULL);
    }
    // A mapping of the full size gives the file its full length at once; a full disk fails
    // here.
    impl->mapping.reset(::CreateFileMappingW(impl->file.get(), nullptr, PAGE_READWRITE,
                                             static_cast<DWORD>(size >> 32),
                                             static_cast<DWORD>(size), nullptr));
    if (!impl->mapping) {
        return io_failure("map " + path, ::GetLastError());
    }
    impl->size = size;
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
    if (!m.view || pos < m.view_pos ||
        pos + static_cast<std::int64_t>(length) >
            m.view_pos + static_cast<std::int64_t>(m.view_len)) {
        m.view.reset();
        if (fault::hit()) {
            return io_failure("view: injected", ERROR_NOT_ENOUGH_MEMORY);
        }
        const std::int64_t base = pos / granularity() * granularity();
        const std::int64_t len = std::min<std::int64_t>(kWindow, m.size - base);
        m.view.reset(::MapViewOfFile(m.mapping.get(), FILE_MAP_WRITE,
                                     static_cast<DWORD>(base >> 32), static_cast<DWORD>(base),
                                     static_cast<SIZE_T>(len)));
        if (!m.view) {
            return io_failure("view", ::GetLastError());
        }
        m.view_pos = base;
        m.view_len = static_cast<std::size_t>(len);
    }
    out = static_cast<char*>(m.view.get()) + (pos - m.view_pos);
    return {};
}

}  // namespace zr::platform
