// The file version of an executable from its version resource.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace zr::platform {

using FileVersion = std::array<std::uint16_t, 4>;  // A.B.C.D

// Empty when the file is missing or has no version resource.
std::optional<FileVersion> file_version(const std::string& path);

}  // namespace zr::platform
