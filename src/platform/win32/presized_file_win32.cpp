#include <windows.h>

#include "platform/fault.h"
#include "platform/presized_file.h"
#include "platform/win32/unique_handle.h"
#include "platform/win32/wide.h"

namespace zr::platform {

namespace {

Status io_failure(const std::string& what, DWORD code) {
    return Status(ErrorKind::kIo, what, code);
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

struct PresizedFile::Impl {
    win32::FileHandle file;
    // Holds the file at its full length while it is open; no view of it is ever mapped.
    win32::KernelHandle mapping;
    std::int64_t size = 0;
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

// A section holds the file at its size: the old one goes before the end of file can move, and a
// new one of the new size holds it again.
Status PresizedFile::resize(std::int64_t size) {
    if (!impl_ || size <= 0) {
        return Status(ErrorKind::kIo, "resize: no file or no size");
    }
    if (fault::hit()) {
        return io_failure("resize: injected", ERROR_DISK_FULL);
    }
    impl_->mapping.reset();
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = size;
    if (!::SetFileInformationByHandle(impl_->file.get(), FileEndOfFileInfo, &end, sizeof end)) {
        return io_failure("resize", ::GetLastError());
    }
    impl_->mapping.reset(::CreateFileMappingW(impl_->file.get(), nullptr, PAGE_READWRITE,
                                              static_cast<DWORD>(size >> 32),
                                              static_cast<DWORD>(size), nullptr));
    if (!impl_->mapping) {
        return io_failure("resize", ::GetLastError());
    }
    impl_->size = size;
    return {};
}

// Through the file handle, at the position given in the OVERLAPPED: the same pages as the
// section's, and a disk that can't take the bytes fails the call instead of faulting a copy.
Status PresizedFile::write(std::int64_t pos, std::span<const char> bytes) {
    if (!impl_ || pos < 0 || pos > impl_->size ||
        static_cast<std::int64_t>(bytes.size()) > impl_->size - pos) {
        return Status(ErrorKind::kIo, "write outside the file");
    }
    if (fault::hit()) {
        return io_failure("write: injected", ERROR_DISK_FULL);
    }
    while (!bytes.empty()) {
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(pos);
        at.OffsetHigh = static_cast<DWORD>(pos >> 32);
        const DWORD ask = bytes.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(bytes.size());
        DWORD written = 0;
        if (!::WriteFile(impl_->file.get(), bytes.data(), ask, &written, &at)) {
            return io_failure("write", ::GetLastError());
        }
        if (written == 0) {
            return io_failure("write", ERROR_WRITE_FAULT);
        }
        bytes = bytes.subspan(written);
        pos += written;
    }
    return {};
}

}  // namespace zr::platform
