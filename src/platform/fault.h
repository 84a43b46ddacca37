// Fault injection by counting: every file, mapping, socket and write call of the platform layer
// asks fault::hit() first; a test arms the Nth call to fail and loops over N. The product never
// arms it, and an unarmed hit() is one relaxed atomic load.
#pragma once

namespace zr::fault {

// Fail the nth countable call from now on (1-based); 0 disarms and stops counting.
void arm(unsigned nth);
void disarm();
// Countable calls seen since the last arm().
unsigned calls();
// True exactly once: on the armed call. Backends then fail that call as the OS would.
bool hit();

// Arms for the lifetime of a scope, for tests.
class Scope {
  public:
    explicit Scope(unsigned nth) { arm(nth); }
    ~Scope() { disarm(); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
};

}  // namespace zr::fault
