#include <windows.h>

#include "platform/run_once.h"
#include "platform/win32/unique_handle.h"
#include "platform/win32/wide.h"

namespace zr::platform {
namespace {

constexpr wchar_t kRunOnceKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce";

Status registry_error(const char* what, const std::string& name, LONG code) {
    return Status(ErrorKind::kIo, std::string(what) + " " + name, static_cast<std::uint32_t>(code));
}

}  // namespace

Status set_run_once(const std::string& name, const std::string& command_line) {
    HKEY raw = nullptr;
    LONG rc = ::RegCreateKeyExW(HKEY_CURRENT_USER, kRunOnceKey, 0, nullptr, 0, KEY_SET_VALUE,
                                nullptr, &raw, nullptr);
    if (rc != ERROR_SUCCESS) {
        return registry_error("opening the run-once key for", name, rc);
    }
    win32::RegKeyHandle key(raw);
    const std::wstring value = win32::widen(command_line);
    rc = ::RegSetValueExW(key.get(), win32::widen(name).c_str(), 0, REG_SZ,
                          reinterpret_cast<const BYTE*>(value.c_str()),
                          static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    if (rc != ERROR_SUCCESS) {
        return registry_error("setting the run-once value", name, rc);
    }
    // The hive is written lazily, seconds later: the value must be on the disk before the
    // journal it stands for, or a power cut in between leaves a journal that no logon repairs.
    rc = ::RegFlushKey(key.get());
    if (rc != ERROR_SUCCESS) {
        return registry_error("flushing the run-once value", name, rc);
    }
    return {};
}

Status remove_run_once(const std::string& name) {
    HKEY raw = nullptr;
    LONG rc = ::RegOpenKeyExW(HKEY_CURRENT_USER, kRunOnceKey, 0, KEY_SET_VALUE, &raw);
    if (rc == ERROR_FILE_NOT_FOUND) {
        return {};
    }
    if (rc != ERROR_SUCCESS) {
        return registry_error("opening the run-once key for", name, rc);
    }
    win32::RegKeyHandle key(raw);
    rc = ::RegDeleteValueW(key.get(), win32::widen(name).c_str());
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) {
        return registry_error("removing the run-once value", name, rc);
    }
    return {};
}

std::optional<std::string> run_once(const std::string& name) {
    HKEY raw = nullptr;
    if (::RegOpenKeyExW(HKEY_CURRENT_USER, kRunOnceKey, 0, KEY_QUERY_VALUE, &raw) !=
        ERROR_SUCCESS) {
        return std::nullopt;
    }
    win32::RegKeyHandle key(raw);
    const std::wstring wide_name = win32::widen(name);
    DWORD type = 0;
    DWORD bytes = 0;
    if (::RegQueryValueExW(key.get(), wide_name.c_str(), nullptr, &type, nullptr, &bytes) !=
            ERROR_SUCCESS ||
        type != REG_SZ) {
        return std::nullopt;
    }
    std::wstring value(bytes / sizeof(wchar_t) + 1, L'\0');
    if (::RegQueryValueExW(key.get(), wide_name.c_str(), nullptr, &type,
                           reinterpret_cast<BYTE*>(value.data()), &bytes) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    value.resize(wcsnlen(value.c_str(), value.size()));
    return win32::narrow(value);
}

}  // namespace zr::platform
