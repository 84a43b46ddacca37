// The process entry: a thin shell, so that no exception leaves it.
#include <windows.h>

#include <new>

#include "app/startup.h"
#include "platform/program.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) noexcept {
    try {
        zr::platform::end_program(zr::app::start_up());
    } catch (const std::bad_alloc&) {
        zr::platform::fatal_error("内存不足");
    } catch (...) {
        zr::platform::fatal_error("程序内部错误");
    }
}
