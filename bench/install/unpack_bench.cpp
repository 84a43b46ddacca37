// unpack_bench MODE PACKAGE DEST "KEY": one timed step of the installation, printed as seconds.
//   check      the package check alone
//   install    check and unpack side by side, exactly as the updater does it (the journal, the
//              budget, the flushes); prints the whole time, then the commit's window from the
//              first to the last move (the time in which a cut-off needs the journal).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>

#include "install/install_sequence.h"
#include "install/package_check.h"
#include "install/test_seam.h"
#include "platform/files.h"

namespace {

using Clock = std::chrono::steady_clock;
std::atomic<Clock::rep> first_move{0}, last_move{0};

void on_phase(zr::install::testing::Phase phase) {
    using zr::install::testing::Phase;
    if (phase == Phase::kCommit) {
        first_move = Clock::now().time_since_epoch().count();
    } else if (phase == Phase::kMoved) {
        last_move = Clock::now().time_since_epoch().count();
    }
}

}  // namespace

int main(int argc, char** argv) {
    using namespace zr;
    using namespace zr::install;
    if (argc != 5) {
        std::fputs("usage: unpack_bench check|install PACKAGE DEST KEY\n", stderr);
        return 2;
    }
    const std::string mode = argv[1], package = argv[2], dest = argv[3];
    std::vector<PublicKey> keys;
    if (!parse_public_keys(argv[4], keys).ok()) {
        std::fputs("bad key\n", stderr);
        return 2;
    }
    testing::set_phase_hook(on_phase);
    const auto start = Clock::now();
    Status outcome;
    if (mode == "check") {
        platform::File file;
        std::uint64_t size = 0;
        outcome = platform::File::open_read(package, file);
        if (outcome.ok()) {
            outcome = file.size(size);
        }
        ZipArchive archive;
        const FileSource source(file, size);
        if (outcome.ok()) {
            outcome = read_archive(source, archive);
        }
        if (outcome.ok()) {
            outcome = check_package(source, archive, keys, std::nullopt);
        }
    } else if (mode == "install") {
        outcome = install_package(package, dest, keys, std::nullopt, {});
    } else {
        return 2;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!outcome.ok()) {
        std::fprintf(stderr, "%s\n", outcome.message().c_str());
        return 1;
    }
    if (mode == "install") {
        const double window =
            std::chrono::duration<double>(Clock::duration(last_move.load() - first_move.load()))
                .count();
        std::printf("%.3f %.3f\n", seconds, window);
    } else {
        std::printf("%.3f\n", seconds);
    }
    return 0;
}
