// Names of the file a download writes: the name an answer suggests for a folder target, and
// automatic renaming when the target exists already.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zr::download {

inline constexpr std::size_t kMaxLocalPath = 259;
inline constexpr int kRenameTries = 99;

// The target names a folder: the file name comes from the answer.
bool names_folder(std::string_view local_path);

// A name that stays inside its folder on Windows and POSIX: no separators, drive colons,
// reserved characters, control bytes, and not "." or "..".
bool safe_file_name(std::string_view name);

// The Content-Disposition name when there is a usable one, else the last segment of the target
// (its query left off); nothing when neither gives a usable name.
std::optional<std::string> remote_file_name(const std::optional<std::string>& disposition,
                                            std::string_view target);

// stem(1).ext .. stem(99).ext, counting on from n for a stem that ends in "(n)"; the first that
// taken() says is free. Nothing when none is free or the path would pass kMaxLocalPath bytes.
std::optional<std::string> free_name(const std::string& path,
                                     const std::function<bool(const std::string&)>& taken);

}  // namespace zr::download
