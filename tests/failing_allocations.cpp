#include "failing_allocations.h"

#include <cstdlib>
#include <new>

namespace zr::test {

thread_local bool allocations_fail = false;

}  // namespace zr::test

#ifndef ZR_TSAN
void* operator new(std::size_t size) {
    if (zr::test::allocations_fail) {
        throw std::bad_alloc();
    }
    if (void* p = std::malloc(size != 0 ? size : 1)) {
        return p;
    }
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
#endif
