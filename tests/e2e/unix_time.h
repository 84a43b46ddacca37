// The time of the probe's and the stand-in's records: Unix milliseconds, which the harness compares
// with the host's clock.
#pragma once

#include <windows.h>

#include <cstdint>

inline std::int64_t unix_ms() {
    FILETIME ft;
    GetSystemTimePreciseAsFileTime(&ft);
    ULARGE_INTEGER u;
    u.LowPart = ft.dwLowDateTime;
    u.HighPart = ft.dwHighDateTime;
    return static_cast<std::int64_t>(u.QuadPart / 10000) - 11644473600000LL;
}
