#include <windows.h>

#include "platform/random.h"
#include "platform/win32/system_library.h"

namespace zr::platform {

namespace {

// bcrypt's generator, loaded from System32 at the first draw: not imported, since advapi32's
// RtlGenRandom is a forwarder that the loader resolves at start-up by a DLL name (cryptbase)
// that it may look for in the application's folder first.
using GenRandom = LONG(WINAPI*)(void* algorithm, unsigned char* buffer, ULONG size, ULONG flags);
constexpr ULONG kSystemPreferredGenerator = 0x00000002;  // BCRYPT_USE_SYSTEM_PREFERRED_RNG

}  // namespace

std::uint64_t system_random() {
    std::uint64_t value = 0;
    static const auto generate =
        win32::system_function<GenRandom>(L"bcrypt.dll", "BCryptGenRandom");
    if (generate != nullptr && generate(nullptr, reinterpret_cast<unsigned char*>(&value),
                                        sizeof value, kSystemPreferredGenerator) >= 0) {
        return value;
    }
    LARGE_INTEGER now{};
    ::QueryPerformanceCounter(&now);
    return static_cast<std::uint64_t>(now.QuadPart) ^
           (static_cast<std::uint64_t>(::GetCurrentProcessId()) << 32) ^ ::GetCurrentThreadId();
}

}  // namespace zr::platform
