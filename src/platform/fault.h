// Fault injection by counting: every file, mapping, socket and write call of the platform layer
// asks fault::hit() first; a test arms the Nth call to fail and loops over N. The product never
// arms it, and an unarmed hit() is one relaxed atomic load.
#pragma once

#include <cstdint>

namespace zr::fault {

// Fail the nth countable call from now on (1-based); 0 disarms and stops counting.
void arm(unsigned nth);
// Fail the nth countable call from now on and every one after it, as a disk that is gone would.
void arm_from(unsigned nth);
void disarm();
// Countable calls seen since the last arm() or arm_kill().
unsigned calls();
// True on the armed call (and, after arm_from, on every later one). Backends then fail that call
// as the OS would.
bool hit();

// Ends the process at once, as a kill from outside would (SIGKILL; TerminateProcess on
// Windows), just before the nth countable call from now on: the tests of cut-off runs. 0 counts
// without ever ending, which tells a test how many calls there are.
void arm_kill(unsigned nth);

// Bytes that File::write has been handed since the process started, every file together.
std::uint64_t bytes_written();
void count_written(std::uint64_t bytes);

// Arms for the lifetime of a scope, for tests.
class Scope {
  public:
    explicit Scope(unsigned nth) { arm(nth); }
    ~Scope() { disarm(); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
};

namespace detail {
// Each backend's kill of its own process.
[[noreturn]] void end_process_now();
}  // namespace detail

}  // namespace zr::fault
