// Entry times: the MS-DOS date and time taken as UTC, replaced by the local "UT" field's times.
#pragma once

#include <cstdint>
#include <optional>

#include "install/zip_archive.h"
#include "platform/files.h"

namespace zr::install {

// Windows file-time ticks for a DOS date and time, as DosDateTimeToFileTime gives them; empty
// for a date or time that function refuses.
std::optional<std::int64_t> dos_to_ticks(std::uint16_t dos_date, std::uint16_t dos_time);
std::int64_t unix_to_ticks(std::int64_t seconds);

platform::FileTimes entry_times(const ZipEntry& entry);

}  // namespace zr::install
