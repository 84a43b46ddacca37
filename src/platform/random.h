// Randomness from the operating system, for what must differ from one machine or run to the next
// (the spread of retries after an outage that cut many clients off at once, the first of the
// names an installation gives its files). Not for keys.
#pragma once

#include <cstdint>

namespace zr::platform {

// 64 bits from the system's generator (BCryptGenRandom on Windows, getrandom on POSIX). Should
// the system fail to give them, the time and the thread make a value that still differs
// between machines and runs. Any thread; never fails.
std::uint64_t system_random();

}  // namespace zr::platform
