/*
 * Numbers countable calls with one shared atomic counter and picks which fail or end the process.
 * Arming restarts the counter, and hit() compares each new number with the targets; unarmed, it
 * counts nothing. The byte total is separate and never reset.
 */
#include "platform/fault.h"

#include <atomic>

namespace zr::fault {
namespace {
std::atomic<bool> armed{false};
std::atomic<unsigned> target{0};
std::atomic<bool> and_after{false};
std::atomic<unsigned> kill_target{0};
std::atomic<unsigned> seen{0};
std::atomic<std::uint64_t> written{0};
}  // namespace

void arm(unsigned nth) {
    seen.store(0);
    kill_target.store(0);
    and_after.store(false);
    target.store(nth);
    armed.store(nth != 0);
}

void arm_from(unsigned nth) {
    arm(nth);
    // Set after arm(), which clears it.
    and_after.store(nth != 0);
}

void disarm() {
    arm(0);
}

void arm_kill(unsigned nth) {
    seen.store(0);
    and_after.store(false);
    target.store(0);
    kill_target.store(nth);
    // Armed even for 0: calls number from 1, so 0 matches none and they are only counted.
    armed.store(true);
}

unsigned calls() {
    return seen.load();
}

bool hit() {
    if (!armed.load(std::memory_order_relaxed)) {
        return false;
    }
    const unsigned n = seen.fetch_add(1) + 1;
    if (n == kill_target.load()) {
        detail::end_process_now();
    }
    const unsigned t = target.load();
    return n == t || (and_after.load() && t != 0 && n > t);
}

std::uint64_t bytes_written() {
    return written.load();
}

void count_written(std::uint64_t bytes) {
    written.fetch_add(bytes, std::memory_order_relaxed);
}

}  // namespace zr::fault
