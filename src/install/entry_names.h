// Entry names as the updater writes them: decoded (UTF-8 with the flag, GBK without) and
// refused unless they can only mean one place inside the destination on Windows.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "install/zip_archive.h"
#include "platform/error.h"

namespace zr::install {

inline constexpr std::size_t kMaxNameBytes = 259;

// The name's path components in UTF-8, without "." and without empty parts; a folder entry may
// yield none (the destination itself).
Status entry_components(const ZipEntry& entry, std::vector<std::string>& components);

// Components joined with the platform's separator.
std::string join_components(const std::vector<std::string>& components);

}  // namespace zr::install
