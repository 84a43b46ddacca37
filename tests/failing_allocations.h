// Memory that runs out on one thread: while allocations_fail is set on a thread, every operator
// new there throws std::bad_alloc, as it does once memory has run out. A test that links
// failing_allocations.cpp replaces the program's operator new and delete with these.
#pragma once

namespace zr::test {

extern thread_local bool allocations_fail;

}  // namespace zr::test
