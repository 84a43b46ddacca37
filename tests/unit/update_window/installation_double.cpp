// The installation as the update window's test stands it in: it records its call and returns,
// where the real one ends the process.
#include "doubles.h"
#include "download/download.h"
#include "install/installation.h"
#include "state/update_state.h"

namespace zr::test {

void InstallationDouble::reset() {
    std::lock_guard lock(mutex);
    installs = 0;
    bytes_at_install = -1;
    package_name.clear();
    start_application.reset();
}

InstallationDouble& installation_double() {
    static InstallationDouble installation;
    return installation;
}

}  // namespace zr::test

namespace zr::install {

void run_installation(std::string_view package_name, bool start_application) {
    test::InstallationDouble& installation = test::installation_double();
    installation.bytes_at_install = download::bytes_done(state::download_object());
    {
        std::lock_guard lock(installation.mutex);
        installation.package_name = package_name;
        installation.start_application = start_application;
    }
    ++installation.installs;
}

}  // namespace zr::install
