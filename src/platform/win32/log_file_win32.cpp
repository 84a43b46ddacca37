#include <windows.h>

#include <utility>

#include "platform/log_file.h"
#include "platform/win32/unique_handle.h"
#include "platform/win32/wide.h"

namespace zr::platform {

struct LogFile::Impl {
    win32::FileHandle handle;
};

namespace {

// An empty LogFile hands the system the invalid handle, which every call refuses.
HANDLE handle_of(const std::unique_ptr<LogFile::Impl>& impl) {
    return impl ? impl->handle.get() : INVALID_HANDLE_VALUE;
}

Status log_error(const char* what, DWORD code = ::GetLastError()) {
    return Status(ErrorKind::kIo, what, code);
}

Status write_at(HANDLE file, std::string_view bytes, OVERLAPPED& where) {
    DWORD written = 0;
    if (!::WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, &where) ||
        written != bytes.size()) {
        return log_error("writing the log");
    }
    return {};
}

// "\\?\C:\x" and "\\?\UNC\server\share\x" as a path is usually written.
std::wstring without_prefix(const std::wstring& path) {
    if (path.starts_with(L"\\\\?\\UNC\\")) {
        return L"\\\\" + path.substr(8);
    }
    if (path.starts_with(L"\\\\?\\")) {
        return path.substr(4);
    }
    return path;
}

// The path that the open handle leads to, every link on the way followed, as the system names it.
bool final_path(HANDLE handle, std::wstring& out) {
    std::wstring buffer(MAX_PATH + 1, L'\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        const DWORD n =
            ::GetFinalPathNameByHandleW(handle, buffer.data(), static_cast<DWORD>(buffer.size()),
                                        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (n == 0) {
            return false;
        }
        if (n < buffer.size()) {
            buffer.resize(n);
            out = without_prefix(buffer);
            return true;
        }
        buffer.resize(n);  // the size it needs, its terminating zero counted
    }
    return false;
}

// The length of the path's root: "C:\" or "\\server\share\"; 0 for none.
std::size_t root_length(const std::wstring& path) {
    if (path.size() >= 3 && path[1] == L':' && path[2] == L'\\') {
        return 3;
    }
    if (path.starts_with(L"\\\\")) {
        const std::size_t server_end = path.find(L'\\', 2);
        const std::size_t share_end =
            server_end == std::wstring::npos ? server_end : path.find(L'\\', server_end + 1);
        if (share_end != std::wstring::npos) {
            return share_end + 1;
        }
    }
    return 0;
}

// Where the log is meant to be, written as its final path would name it: a full path with the
// folder's long names, under its root as the system resolves that root (a substituted or mapped
// drive is another folder or server). Links after the root are not followed: that is the point.
bool meant_path(const std::wstring& path, std::wstring& out) {
    std::wstring full(MAX_PATH + 1, L'\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        const DWORD n =
            ::GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
        if (n == 0) {
            return false;
        }
        const bool fits = n < full.size();
        full.resize(n);
        if (fits) {
            break;
        }
    }
    if (full.empty() || full.back() == L'\0') {
        return false;
    }
    const std::size_t slash = full.rfind(L'\\');
    const std::size_t root = root_length(full);
    if (slash == std::wstring::npos || root == 0 || slash + 1 < root) {
        return false;
    }
    std::wstring folder = full.substr(0, slash + 1);
    const std::wstring name = full.substr(slash + 1);
    std::wstring long_folder(folder.size() + MAX_PATH, L'\0');
    const DWORD n = ::GetLongPathNameW(folder.c_str(), long_folder.data(),
                                       static_cast<DWORD>(long_folder.size()));
    if (n > 0 && n < long_folder.size() && root_length(long_folder.substr(0, n)) == root) {
        folder = long_folder.substr(0, n);
    }
    const win32::FileHandle root_handle(
        ::CreateFileW(folder.substr(0, root).c_str(), FILE_READ_ATTRIBUTES,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    std::wstring resolved_root;
    if (!root_handle || !final_path(root_handle.get(), resolved_root)) {
        return false;
    }
    if (!resolved_root.ends_with(L'\\')) {
        resolved_root += L'\\';
    }
    out = resolved_root + folder.substr(root) + name;
    return true;
}

// The log that was opened is the file meant: no link on the way to it and none at its name (a
// link would lead the writes, with whatever rights this process has, to another file).
Status check_log(const std::wstring& wide, const std::wstring& meant, win32::FileHandle& handle) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(handle.get(), &info)) {
        return log_error("reading the log's kind");
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        FILE_ATTRIBUTE_TAG_INFO tag{};
        if (!::GetFileInformationByHandleEx(handle.get(), FileAttributeTagInfo, &tag, sizeof tag)) {
            return log_error("reading the log's kind");
        }
        if (IsReparseTagNameSurrogate(tag.ReparseTag)) {
            return log_error("the log is a link to another file", 0);
        }
        // Another kind of reparse point (a file of a cloud folder, a deduplicated one) is the
        // file itself: opened again through the system's handling of it, and still the same.
        win32::FileHandle handled(
            ::CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        BY_HANDLE_FILE_INFORMATION again{};
        if (!handled) {
            return log_error("opening the log");
        }
        if (!::GetFileInformationByHandle(handled.get(), &again)) {
            return log_error("reading the log's kind");
        }
        if (again.dwVolumeSerialNumber != info.dwVolumeSerialNumber ||
            again.nFileIndexHigh != info.nFileIndexHigh ||
            again.nFileIndexLow != info.nFileIndexLow) {
            return log_error("the log is a link to another file", 0);
        }
        handle = std::move(handled);
        info = again;
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || info.nNumberOfLinks != 1) {
        return log_error("the log is a link to another file", 0);
    }
    std::wstring opened;
    if (!final_path(handle.get(), opened)) {
        return log_error("reading the log's path");
    }
    if (::CompareStringOrdinal(opened.c_str(), static_cast<int>(opened.size()), meant.c_str(),
                               static_cast<int>(meant.size()), TRUE) != CSTR_EQUAL) {
        return log_error("the log's folder leads elsewhere (a link on the way)", 0);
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
    const std::wstring wide = win32::widen(path);
    std::wstring meant;
    if (!meant_path(wide, meant)) {
        return log_error("finding the log's folder");
    }
    auto create = [&](DWORD disposition, DWORD access, DWORD flags) {
        return win32::FileHandle(
            ::CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE | access,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          disposition, FILE_ATTRIBUTE_NORMAL | flags, nullptr));
    };
    // The name itself is opened, not what a link makes of it. A log this open creates may be
    // deleted again (below), so only then is it opened for deletion too.
    win32::FileHandle handle;
    bool created = false;
    for (int attempt = 0; attempt < 2 && !handle; ++attempt) {
        handle = create(OPEN_EXISTING, 0, FILE_FLAG_OPEN_REPARSE_POINT);
        if (!handle && ::GetLastError() == ERROR_FILE_NOT_FOUND) {
            handle = create(CREATE_NEW, DELETE, FILE_FLAG_OPEN_REPARSE_POINT);
            created = static_cast<bool>(handle);
            if (!handle && ::GetLastError() == ERROR_FILE_EXISTS) {
                continue;  // made by another between the two opens
            }
        }
        if (!handle) {
            return log_error("opening the log");
        }
    }
    if (!handle) {
        return log_error("opening the log");
    }
    Status checked = check_log(wide, meant, handle);
    if (!checked.ok() && created) {
        // What this open made where it should not be goes again; through the handle, which is
        // the file made whatever the path now leads to.
        FILE_DISPOSITION_INFO gone{TRUE};
        ::SetFileInformationByHandle(handle.get(), FileDispositionInfo, &gone, sizeof gone);
    }
    if (!checked.ok()) {
        return checked;
    }
    out.impl_ = std::make_unique<Impl>();
    out.impl_->handle = std::move(handle);
    return {};
}

Status LogFile::size(std::uint64_t& out) const {
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(handle_of(impl_), &size)) {
        return log_error("reading the log's size");
    }
    out = static_cast<std::uint64_t>(size.QuadPart);
    return {};
}

Status LogFile::read_at(std::uint64_t offset, std::size_t count, std::string& out) const {
    out.assign(count, '\0');
    std::size_t done = 0;
    while (done < out.size()) {
        const std::uint64_t at = offset + done;
        OVERLAPPED where{};
        where.Offset = static_cast<DWORD>(at);
        where.OffsetHigh = static_cast<DWORD>(at >> 32);
        DWORD got = 0;
        if (!::ReadFile(handle_of(impl_), out.data() + done, static_cast<DWORD>(out.size() - done),
                        &got, &where)) {
            if (::GetLastError() == ERROR_HANDLE_EOF) {
                break;
            }
            return log_error("reading the log");
        }
        if (got == 0) {
            break;
        }
        done += got;
    }
    out.resize(done);
    return {};
}

Status LogFile::replace(std::string_view bytes) {
    const HANDLE h = handle_of(impl_);
    LARGE_INTEGER zero{};
    if (!::SetFilePointerEx(h, zero, nullptr, FILE_BEGIN) || !::SetEndOfFile(h)) {
        return log_error("emptying the log");
    }
    OVERLAPPED at{};
    return write_at(h, bytes, at);
}

Status LogFile::append(std::string_view bytes) {
    // Both offsets all ones: the system writes at the end of the file as it is at that moment.
    OVERLAPPED at{};
    at.Offset = 0xFFFFFFFF;
    at.OffsetHigh = 0xFFFFFFFF;
    return write_at(handle_of(impl_), bytes, at);
}

std::string temp_directory() {
    wchar_t buffer[MAX_PATH + 2];
    const DWORD n = ::GetTempPathW(MAX_PATH + 2, buffer);
    if (n == 0 || n > MAX_PATH + 1) {
        return {};
    }
    std::wstring path(buffer, n);
    while (path.size() > 3 && (path.back() == L'\\' || path.back() == L'/')) {
        path.pop_back();
    }
    return win32::narrow(path);
}

std::string system_description() {
    // GetVersionEx answers what the manifest lists; the kernel's own record is the truth.
    using GetVersion = LONG(WINAPI*)(OSVERSIONINFOW*);
    OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof info;
    std::string text = "Windows";
    if (HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll")) {
        auto get = reinterpret_cast<GetVersion>(
            reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlGetVersion")));
        if (get != nullptr && get(&info) == 0) {
            text += " " + std::to_string(info.dwMajorVersion) + "." +
                    std::to_string(info.dwMinorVersion) + "." + std::to_string(info.dwBuildNumber);
            if (info.szCSDVersion[0] != L'\0') {
                text += " " + win32::narrow(info.szCSDVersion);
            }
        }
    }
    // Most users run this 32-bit program on 64-bit Windows, in WoW64; their logs say so.
    BOOL wow64 = FALSE;
    if (::IsWow64Process(::GetCurrentProcess(), &wow64) && wow64) {
        text += ", 64-bit";
    }
    return text + ", code page " + std::to_string(::GetACP());
}

}  // namespace zr::platform
