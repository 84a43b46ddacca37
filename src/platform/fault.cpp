#include "platform/fault.h"

#include <atomic>

namespace zr::fault {
namespace {
std::atomic<bool> armed{false};
std::atomic<unsigned> target{0};
std::atomic<unsigned> seen{0};
}  // namespace

void arm(unsigned nth) {
    seen.store(0);
    target.store(nth);
    armed.store(nth != 0);
}

void disarm() {
    arm(0);
}

unsigned calls() {
    return seen.load();
}

bool hit() {
    if (!armed.load(std::memory_order_relaxed)) {
        return false;
    }
    return seen.fetch_add(1) + 1 == target.load();
}

}  // namespace zr::fault
