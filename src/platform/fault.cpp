#include "platform/fault.h"

#include <atomic>

namespace zr::fault {
namespace {
std::atomic<bool> armed{false};
std::atomic<unsigned> target{0};
std::atomic<unsigned> kill_target{0};
std::atomic<unsigned> seen{0};
std::atomic<std::uint64_t> written{0};
}  // namespace

void arm(unsigned nth) {
    seen.store(0);
    kill_target.store(0);
    target.store(nth);
    armed.store(nth != 0);
}

void disarm() {
    arm(0);
}

void arm_kill(unsigned nth) {
    seen.store(0);
    target.store(0);
    kill_target.store(nth);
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
    return n == target.load();
}

std::uint64_t bytes_written() {
    return written.load();
}

void count_written(std::uint64_t bytes) {
    written.fetch_add(bytes, std::memory_order_relaxed);
}

}  // namespace zr::fault
