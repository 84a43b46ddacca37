#include <sys/random.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "platform/random.h"

namespace zr::platform {

std::uint64_t system_random() {
    std::uint64_t value = 0;
    if (::getrandom(&value, sizeof value, 0) == static_cast<ssize_t>(sizeof value)) {
        return value;
    }
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    return static_cast<std::uint64_t>(now) ^ (static_cast<std::uint64_t>(::getpid()) << 32) ^
           std::hash<std::thread::id>{}(std::this_thread::get_id());
}

}  // namespace zr::platform
