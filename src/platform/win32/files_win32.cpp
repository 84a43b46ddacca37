#include <utility>

#include "platform/fault.h"
#include "platform/files.h"
#include "platform/win32/unique_handle.h"
#include "platform/win32/wide.h"

namespace zr::platform {

struct File::Impl {
    win32::FileHandle handle;
};

namespace {

Status io_error(const char* what, const std::string& path, DWORD code = ::GetLastError()) {
    return Status(ErrorKind::kIo, std::string(what) + " " + path, code);
}

// An empty File hands the system the invalid handle, which every call refuses.
HANDLE handle_of(const std::unique_ptr<File::Impl>& impl) {
    return impl ? impl->handle.get() : INVALID_HANDLE_VALUE;
}

Status open_with(const std::string& path, DWORD access, DWORD share, DWORD disposition, DWORD flags,
                 const char* what, std::unique_ptr<File::Impl>& impl) {
    if (fault::hit()) {
        return io_error(what, path, ERROR_WRITE_FAULT);
    }
    const std::wstring wide = win32::widen(path);
    win32::FileHandle handle(
        ::CreateFileW(wide.c_str(), access, share, nullptr, disposition, flags, nullptr));
    if (!handle) {
        return io_error(what, path);
    }
    impl = std::make_unique<File::Impl>();
    impl->handle = std::move(handle);
    return {};
}

// A folder's own handle (a folder opens only with backup semantics), shared with everyone.
win32::FileHandle open_folder(const std::string& folder, DWORD access) {
    return win32::FileHandle(::CreateFileW(win32::widen(folder).c_str(), access,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                                           nullptr));
}

FILETIME to_filetime(std::int64_t ticks) {
    const auto v = static_cast<std::uint64_t>(ticks);
    return FILETIME{static_cast<DWORD>(v & 0xffffffffu), static_cast<DWORD>(v >> 32)};
}

}  // namespace

File::File() = default;
File::~File() = default;
File::File(File&&) noexcept = default;
File& File::operator=(File&&) noexcept = default;

Status File::open_read(const std::string& path, File& out) {
    out = File();
    // FILE_SHARE_READ only: no writer, no rename and no delete while we hold it.
    return open_with(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN,
                     "opening", out.impl_);
}
Status File::open_alone(const std::string& path, File& out) {
    out = File();
    return open_with(path, GENERIC_READ, 0, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, "opening",
                     out.impl_);
}
Status File::create_new(const std::string& path, File& out) {
    out = File();
    return open_with(path, GENERIC_WRITE, 0, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, "creating",
                     out.impl_);
}

Status File::size(std::uint64_t& out) const {
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(handle_of(impl_), &size)) {
        return Status(ErrorKind::kIo, "reading the file size", ::GetLastError());
    }
    out = static_cast<std::uint64_t>(size.QuadPart);
    return {};
}

Status File::read_at(std::uint64_t offset, std::span<std::uint8_t> data) const {
    if (fault::hit()) {
        return Status(ErrorKind::kIo, "reading", ERROR_READ_FAULT);
    }
    std::size_t done = 0;
    while (done < data.size()) {
        const std::uint64_t at = offset + done;
        OVERLAPPED ov{};
        ov.Offset = static_cast<DWORD>(at & 0xffffffffu);
        ov.OffsetHigh = static_cast<DWORD>(at >> 32);
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1u << 30));
        DWORD got = 0;
        if (!::ReadFile(handle_of(impl_), data.data() + done, want, &got, &ov)) {
            const DWORD code = ::GetLastError();
            if (code == ERROR_HANDLE_EOF) {
                return Status(ErrorKind::kIo, "reading past the end at " + std::to_string(at));
            }
            return Status(ErrorKind::kIo, "reading at " + std::to_string(at), code);
        }
        if (got == 0) {
            return Status(ErrorKind::kIo, "reading past the end at " + std::to_string(at));
        }
        done += got;
    }
    return {};
}

Status File::write(std::span<const std::uint8_t> data) {
    if (fault::hit()) {
        return Status(ErrorKind::kIo, "writing", ERROR_DISK_FULL);
    }
    fault::count_written(data.size());
    std::size_t done = 0;
    while (done < data.size()) {
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1u << 30));
        DWORD wrote = 0;
        if (!::WriteFile(handle_of(impl_), data.data() + done, want, &wrote, nullptr) ||
            wrote == 0) {
            return Status(ErrorKind::kIo, "writing", ::GetLastError());
        }
        done += wrote;
    }
    return {};
}

Status File::flush() {
    if (fault::hit()) {
        return Status(ErrorKind::kIo, "flushing", ERROR_WRITE_FAULT);
    }
    if (!::FlushFileBuffers(handle_of(impl_))) {
        return Status(ErrorKind::kIo, "flushing", ::GetLastError());
    }
    return {};
}

Status File::truncate(std::uint64_t size) {
    if (fault::hit()) {
        return Status(ErrorKind::kIo, "cutting the file back", ERROR_WRITE_FAULT);
    }
    LARGE_INTEGER at{};
    at.QuadPart = static_cast<LONGLONG>(size);
    if (!::SetFilePointerEx(handle_of(impl_), at, nullptr, FILE_BEGIN) ||
        !::SetEndOfFile(handle_of(impl_))) {
        return Status(ErrorKind::kIo, "cutting the file back", ::GetLastError());
    }
    return {};
}

Status File::set_times(const FileTimes& times) {
    if (fault::hit()) {
        return Status(ErrorKind::kIo, "setting file times", ERROR_WRITE_FAULT);
    }
    FILETIME c{}, a{}, w{};
    if (times.creation) {
        c = to_filetime(*times.creation);
    }
    if (times.access) {
        a = to_filetime(*times.access);
    }
    if (times.write) {
        w = to_filetime(*times.write);
    }
    if (!::SetFileTime(handle_of(impl_), times.creation ? &c : nullptr, times.access ? &a : nullptr,
                       times.write ? &w : nullptr)) {
        return Status(ErrorKind::kIo, "setting file times", ::GetLastError());
    }
    return {};
}

Status File::close() {
    if (!impl_) {
        return {};
    }
    // Taken from the owner, so that the close's own result can be reported.
    const HANDLE h = impl_->handle.release();
    impl_.reset();
    if (fault::hit()) {
        ::CloseHandle(h);
        return Status(ErrorKind::kIo, "closing", ERROR_WRITE_FAULT);
    }
    if (!::CloseHandle(h)) {
        return Status(ErrorKind::kIo, "closing", ::GetLastError());
    }
    return {};
}

PathKind path_kind(const std::string& path) {
    const DWORD a = ::GetFileAttributesW(win32::widen(path).c_str());
    if (a == INVALID_FILE_ATTRIBUTES) {
        return PathKind::kNone;
    }
    return (a & FILE_ATTRIBUTE_DIRECTORY) ? PathKind::kDirectory : PathKind::kFile;
}

Status get_attributes(const std::string& path, std::uint32_t& out) {
    const DWORD a = ::GetFileAttributesW(win32::widen(path).c_str());
    if (a == INVALID_FILE_ATTRIBUTES) {
        return io_error("reading attributes of", path);
    }
    out = a;
    return {};
}

Status set_attributes(const std::string& path, std::uint32_t attributes) {
    if (fault::hit()) {
        return io_error("setting attributes of", path, ERROR_WRITE_FAULT);
    }
    if (!::SetFileAttributesW(win32::widen(path).c_str(), attributes)) {
        return io_error("setting attributes of", path);
    }
    return {};
}

Status set_normal_attributes(const std::string& path) {
    return set_attributes(path, FILE_ATTRIBUTE_NORMAL);
}

Status create_directory(const std::string& path) {
    if (fault::hit()) {
        return io_error("creating folder", path, ERROR_WRITE_FAULT);
    }
    if (!::CreateDirectoryW(win32::widen(path).c_str(), nullptr)) {
        return io_error("creating folder", path);
    }
    return {};
}

Status remove_directory(const std::string& path) {
    if (fault::hit()) {
        return io_error("removing folder", path, ERROR_WRITE_FAULT);
    }
    if (!::RemoveDirectoryW(win32::widen(path).c_str())) {
        return io_error("removing folder", path);
    }
    return {};
}

Status move_file(const std::string& from, const std::string& to) {
    if (fault::hit()) {
        return io_error("renaming", from, ERROR_WRITE_FAULT);
    }
    if (!::MoveFileExW(win32::widen(from).c_str(), win32::widen(to).c_str(),
                       MOVEFILE_WRITE_THROUGH)) {
        return io_error("renaming", from);
    }
    return {};
}

Status replace_file(const std::string& from, const std::string& to) {
    if (fault::hit()) {
        return io_error("renaming", from, ERROR_WRITE_FAULT);
    }
    if (!::MoveFileExW(win32::widen(from).c_str(), win32::widen(to).c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return io_error("renaming", from);
    }
    return {};
}

Status check_movable(const std::string& path) {
    if (fault::hit()) {
        return io_error("opening for the move", path, ERROR_WRITE_FAULT);
    }
    const win32::FileHandle file(::CreateFileW(win32::widen(path).c_str(), DELETE, 0, nullptr,
                                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        return io_error("opening for the move", path);
    }
    return {};
}

Status set_hidden(const std::string& path) {
    return set_attributes(path, FILE_ATTRIBUTE_HIDDEN);
}

Status delete_file(const std::string& path) {
    if (fault::hit()) {
        return io_error("deleting", path, ERROR_WRITE_FAULT);
    }
    if (!::DeleteFileW(win32::widen(path).c_str())) {
        return io_error("deleting", path);
    }
    return {};
}

Status delete_at_reboot(const std::string& path) {
    if (!::MoveFileExW(win32::widen(path).c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT)) {
        return io_error("deleting at restart", path);
    }
    return {};
}

Status list_directory(const std::string& path, std::vector<std::string>& names) {
    names.clear();
    if (fault::hit()) {
        return io_error("listing", path, ERROR_READ_FAULT);
    }
    WIN32_FIND_DATAW data{};
    win32::FindHandle find(::FindFirstFileW(win32::widen(path + "\\*").c_str(), &data));
    if (!find) {
        return io_error("listing", path);
    }
    do {
        const std::string name = win32::narrow(data.cFileName);
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    } while (::FindNextFileW(find.get(), &data));
    return {};
}

Status file_system_of(const std::string& folder, FileSystem& out) {
    out = FileSystem{};
    const win32::FileHandle handle = open_folder(folder, FILE_READ_ATTRIBUTES);
    if (!handle) {
        return io_error("opening the folder", folder);
    }
    wchar_t name[MAX_PATH + 1] = {};
    DWORD flags = 0;
    if (!::GetVolumeInformationByHandleW(handle.get(), nullptr, 0, nullptr, nullptr, &flags, name,
                                         MAX_PATH + 1)) {
        return io_error("reading the file system of", folder);
    }
    out.name = win32::narrow(name);
    out.logs_renames = out.name == "NTFS" || out.name == "ReFS";
    return {};
}

Status flush_folder(const std::string& folder) {
    if (fault::hit()) {
        return io_error("flushing the folder", folder, ERROR_WRITE_FAULT);
    }
    // A folder opened for writing takes FlushFileBuffers as a file does: its entries go to the
    // disk (FAT32, exFAT, NTFS alike).
    const win32::FileHandle handle = open_folder(folder, GENERIC_WRITE);
    if (!handle) {
        return io_error("opening the folder", folder);
    }
    if (!::FlushFileBuffers(handle.get())) {
        return io_error("flushing the folder", folder);
    }
    return {};
}

bool is_busy(const Status& status) {
    if (status.kind() != ErrorKind::kIo) {
        return false;
    }
    const auto code = status.error().os_code;
    return code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION ||
           code == ERROR_ACCESS_DENIED || code == ERROR_USER_MAPPED_FILE;
}

}  // namespace zr::platform
