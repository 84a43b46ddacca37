// Seams for the tests of the download service. The product never calls these.
#pragma once

namespace zr::download::testing {

// The wait before a retry (5000 ms in the product).
void set_retry_wait_ms(int ms);
// Worker threads that have not finished yet; a test waits for 0 before it ends.
int live_workers();

}  // namespace zr::download::testing
