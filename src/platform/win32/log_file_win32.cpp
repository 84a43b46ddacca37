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

}  // namespace

LogFile::LogFile() = default;
LogFile::~LogFile() = default;
LogFile::LogFile(LogFile&&) noexcept = default;
LogFile& LogFile::operator=(LogFile&&) noexcept = default;

Status LogFile::open(const std::string& path, LogFile& out) {
    out = LogFile();
    const std::wstring wide = win32::widen(path);
    auto create = [&](DWORD flags) {
        return win32::FileHandle(
            ::CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | flags, nullptr));
    };
    // The name itself is opened, not what a link makes of it.
    win32::FileHandle handle = create(FILE_FLAG_OPEN_REPARSE_POINT);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!handle) {
        return log_error("opening the log");
    }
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
        win32::FileHandle handled = create(0);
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
    return text + ", code page " + std::to_string(::GetACP());
}

}  // namespace zr::platform
