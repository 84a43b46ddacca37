#include <windows.h>
// After windows.h: it declares RtlGenRandom (advapi32's SystemFunction036, in every Windows
// since XP; advapi32 is one of the system's known DLLs).
#include <ntsecapi.h>

#include "platform/random.h"

namespace zr::platform {

std::uint64_t system_random() {
    std::uint64_t value = 0;
    if (::RtlGenRandom(&value, sizeof value)) {
        return value;
    }
    LARGE_INTEGER now{};
    ::QueryPerformanceCounter(&now);
    return static_cast<std::uint64_t>(now.QuadPart) ^
           (static_cast<std::uint64_t>(::GetCurrentProcessId()) << 32) ^ ::GetCurrentThreadId();
}

}  // namespace zr::platform
