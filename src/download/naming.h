// Names of the file a download writes: the name an answer suggests for a folder target, and
// automatic renaming when the target exists already.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zr::download {

// Paths reach Windows as UTF-16 and must fit MAX_PATH with its terminating zero.
inline constexpr std::size_t kMaxPathUnits = 259;
inline constexpr int kRenameTries = 99;

// The UTF-16 units that the path becomes when the Win32 backend widens it: one per character,
// two for one beyond U+FFFF, and one for every byte that is not part of a well-formed UTF-8
// sequence (the conversion puts at most one U+FFFD in for each such byte), so a path is never
// counted shorter than the call sees it.
std::size_t path_units(std::string_view path);
// Short enough for every Win32 call that takes the path.
bool path_fits(std::string_view path);

// The target names a folder: the file name comes from the answer.
bool names_folder(std::string_view local_path);

// A name that stays inside its folder on Windows and POSIX: well-formed UTF-8 (the name Windows
// would write is then the one the server gave), no separators, drive colons, reserved
// characters, control bytes, not "." or "..", and no device name ("CON", "aux.zip").
bool safe_file_name(std::string_view name);

// The Content-Disposition name when there is a usable one, else the last segment of the target
// (its query left off); nothing when neither gives a usable name.
std::optional<std::string> remote_file_name(const std::optional<std::string>& disposition,
                                            std::string_view target);

// stem(1).ext .. stem(99).ext, counting on from n for a stem that ends in "(n)"; the first that
// taken() says is free. Nothing when none is free or the path would not fit (path_fits).
std::optional<std::string> free_name(const std::string& path,
                                     const std::function<bool(const std::string&)>& taken);

}  // namespace zr::download
