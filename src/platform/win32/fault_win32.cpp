#include <windows.h>

#include "platform/fault.h"

namespace zr::fault::detail {

void end_process_now() {
    ::TerminateProcess(::GetCurrentProcess(), 9);
    for (;;) {
        ::Sleep(INFINITE);  // TerminateProcess on the own process does not return
    }
}

}  // namespace zr::fault::detail
