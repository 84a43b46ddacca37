/*
 * Reads the four-part version number from a file's version resource. The block is copied into a
 * local buffer and its fixed part is looked up there; a failure at any step gives an empty
 * optional without a reason.
 */
#include <vector>

#include "platform/file_version.h"
#include "platform/win32/unique_handle.h"
#include "platform/win32/wide.h"

namespace zr::platform {

std::optional<FileVersion> file_version(const std::string& path) {
    const std::wstring wide = win32::widen(path);
    DWORD ignored = 0;
    const DWORD size = ::GetFileVersionInfoSizeW(wide.c_str(), &ignored);
    if (size == 0) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> data(size);
    if (!::GetFileVersionInfoW(wide.c_str(), 0, size, data.data())) {
        return std::nullopt;
    }
    VS_FIXEDFILEINFO* info = nullptr;
    UINT len = 0;
    // info points into data and is usable only while data lives.
    if (!::VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&info), &len) ||
        info == nullptr || len < sizeof(VS_FIXEDFILEINFO) || info->dwSignature != 0xFEEF04BDu) {
        return std::nullopt;
    }
    // Each DWORD holds two parts, high half first: 0x00020005 gives 2 and 5.
    return FileVersion{static_cast<std::uint16_t>(info->dwFileVersionMS >> 16),
                       static_cast<std::uint16_t>(info->dwFileVersionMS & 0xffff),
                       static_cast<std::uint16_t>(info->dwFileVersionLS >> 16),
                       static_cast<std::uint16_t>(info->dwFileVersionLS & 0xffff)};
}

}  // namespace zr::platform
