#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/fault.h"

namespace zr::fault::detail {

void end_process_now() {
    ::kill(::getpid(), SIGKILL);
    std::_Exit(137);  // not reached
}

}  // namespace zr::fault::detail
