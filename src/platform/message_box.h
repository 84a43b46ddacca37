// The message box: no owner, task-modal unless system-modal, blocks the calling thread only.
#pragma once

#include <string_view>

namespace zr::platform {

inline constexpr unsigned kMbOk = 0x0;
inline constexpr unsigned kMbIconError = 0x10;
inline constexpr unsigned kMbSystemModal = 0x1000;
inline constexpr unsigned kMbTaskModal = 0x2000;

// Returns when the user closes the box; which button closed it is not reported.
void message_box(std::string_view text, std::string_view title, unsigned style);

}  // namespace zr::platform
