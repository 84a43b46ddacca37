// Paths are UTF-8 texts built by plain concatenation: a directory, the separator, a name.
#pragma once

namespace zr::platform {

#ifdef _WIN32
inline constexpr char kSeparator = '\\';
#else
inline constexpr char kSeparator = '/';
#endif

}  // namespace zr::platform
