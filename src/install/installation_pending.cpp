// PENDING: placeholder until the installation lands; it installs nothing.
#include "install/installation.h"

namespace zr::install {

void run_installation() {}

}  // namespace zr::install
