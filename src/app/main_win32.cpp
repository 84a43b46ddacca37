// The process entry: a thin shell around the program, which lets no exception out.
#include <windows.h>

#include "app/startup.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    zr::app::run_updater();
}
