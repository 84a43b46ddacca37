// Memory that runs out on one thread: while allocations_fail is set on a thread, every operator
// new there throws std::bad_alloc, as it does once memory has run out. A test that links
// failing_allocations.cpp replaces the program's operator new and delete with these; under TSan,
// whose runtime keeps them for itself, it can't, and the tests that need it skip.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define ZR_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZR_TSAN 1
#endif
#endif

namespace zr::test {

#ifdef ZR_TSAN
inline constexpr bool kAllocationsCanFail = false;
#else
inline constexpr bool kAllocationsCanFail = true;
#endif

extern thread_local bool allocations_fail;

}  // namespace zr::test
