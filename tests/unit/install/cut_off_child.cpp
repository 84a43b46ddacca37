// The installation in a process of its own, cut off the way a kill or a power cut would cut it:
// ended at once just before its Nth platform call (0: never), so that a test can look at what
// it left and at what the next start makes of it. Prints each phase with the calls made so far,
// then the result.
//
//   cut_off_child PACKAGE DESTINATION "KEYS" N [OUTPUT]     (OUTPUT instead of stdout)
#include <cstdio>
#include <cstdlib>
#include <string>

#include "install/install_sequence.h"
#include "install/package_check.h"
#include "install/test_seam.h"
#include "platform/fault.h"

namespace {

const char* phase_name(zr::install::testing::Phase phase) {
    using zr::install::testing::Phase;
    switch (phase) {
        case Phase::kTaskkill:
            return "taskkill";
        case Phase::kCheck:
            return "check";
        case Phase::kStaging:
            return "staging";
        case Phase::kCommit:
            return "commit";
        case Phase::kMoved:
            return "moved";
        case Phase::kUndo:
            return "undo";
        case Phase::kBox:
            return "box";
        case Phase::kRecovery:
            return "recovery";
    }
    return "?";
}

}  // namespace

int main(int argc, char** argv) {
    using namespace zr;
    if (argc != 5 && argc != 6) {
        std::fputs("usage: cut_off_child PACKAGE DESTINATION KEYS N [OUTPUT]\n", stderr);
        return 2;
    }
    if (argc == 6 && std::freopen(argv[5], "w", stdout) == nullptr) {
        return 2;
    }
    std::vector<install::PublicKey> keys;
    if (!install::parse_public_keys(argv[3], keys).ok()) {
        std::fputs("bad key\n", stderr);
        return 2;
    }
    install::testing::set_phase_hook([](install::testing::Phase phase) {
        std::printf("phase %s %u\n", phase_name(phase), fault::calls());
        std::fflush(stdout);
    });
    fault::arm_kill(static_cast<unsigned>(std::strtoul(argv[4], nullptr, 10)));
    const Status installed = install::install_package(argv[1], argv[2], keys, std::nullopt, {});
    const unsigned calls = fault::calls();
    fault::disarm();
    std::printf("calls %u\nresult %s\n", calls,
                installed.ok() ? "ok" : installed.message().c_str());
    return installed.ok() ? 0 : 1;
}
