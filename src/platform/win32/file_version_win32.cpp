#include <vector>

#include "platform/file_version.h"
#include "platform/win32/system_library.h"
#include "platform/win32/wide.h"

namespace zr::platform {

namespace {

// version.dll is none of the system's known DLLs: imported, the loader would take a copy of it
// from the run directory before the program could restrict the search.
struct VersionApi {
    decltype(&::GetFileVersionInfoSizeW) size = nullptr;
    decltype(&::GetFileVersionInfoW) info = nullptr;
    decltype(&::VerQueryValueW) query = nullptr;
};

const VersionApi* version_api() {
    static const VersionApi api = [] {
        HMODULE module = win32::system_library(L"version.dll");
        return VersionApi{
            win32::library_function<decltype(VersionApi::size)>(module, "GetFileVersionInfoSizeW"),
            win32::library_function<decltype(VersionApi::info)>(module, "GetFileVersionInfoW"),
            win32::library_function<decltype(VersionApi::query)>(module, "VerQueryValueW"),
        };
    }();
    return api.size != nullptr && api.info != nullptr && api.query != nullptr ? &api : nullptr;
}

}  // namespace

std::optional<FileVersion> file_version(const std::string& path) {
    const VersionApi* api = version_api();
    if (api == nullptr) {
        return std::nullopt;
    }
    const std::wstring wide = win32::widen(path);
    DWORD ignored = 0;
    const DWORD size = api->size(wide.c_str(), &ignored);
    if (size == 0) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> data(size);
    if (!api->info(wide.c_str(), 0, size, data.data())) {
        return std::nullopt;
    }
    VS_FIXEDFILEINFO* info = nullptr;
    UINT len = 0;
    if (!api->query(data.data(), L"\\", reinterpret_cast<void**>(&info), &len) || info == nullptr ||
        len < sizeof(VS_FIXEDFILEINFO) || info->dwSignature != 0xFEEF04BDu) {
        return std::nullopt;
    }
    return FileVersion{static_cast<std::uint16_t>(info->dwFileVersionMS >> 16),
                       static_cast<std::uint16_t>(info->dwFileVersionMS & 0xffff),
                       static_cast<std::uint16_t>(info->dwFileVersionLS >> 16),
                       static_cast<std::uint16_t>(info->dwFileVersionLS & 0xffff)};
}

}  // namespace zr::platform
