// unpack_bench check|extract|install PACKAGE DEST "KEY": one timed step of the installation,
// printed as seconds. install = check and unpack side by side, as the updater does it.
#include <chrono>
#include <cstdio>
#include <string>

#include "install/extraction.h"
#include "install/install_sequence.h"
#include "install/package_check.h"
#include "platform/files.h"

int main(int argc, char** argv) {
    using namespace zr;
    using namespace zr::install;
    if (argc != 5) {
        std::fputs("usage: unpack_bench check|extract|install PACKAGE DEST KEY\n", stderr);
        return 2;
    }
    const std::string mode = argv[1], package = argv[2], dest = argv[3];
    std::vector<PublicKey> keys;
    if (!parse_public_keys(argv[4], keys)) {
        std::fputs("bad key\n", stderr);
        return 2;
    }
    const auto start = std::chrono::steady_clock::now();
    Status s;
    if (mode == "check") {
        platform::File file;
        std::uint64_t size = 0;
        s = platform::File::open_read(package, file);
        if (s) {
            s = file.size(size);
        }
        ZipArchive archive;
        const FileSource source(file, size);
        if (s) {
            s = read_archive(source, archive);
        }
        if (s) {
            s = check_package(source, archive, keys, std::nullopt);
        }
    } else if (mode == "extract") {
        if (extract_archive(package, dest, &s) == 1) {
            s = Status();
        }
    } else if (mode == "install") {
        s = install_package(package, dest, keys, std::nullopt, {});
    } else {
        return 2;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!s) {
        std::fprintf(stderr, "%s\n", s.message().c_str());
        return 1;
    }
    std::printf("%.3f\n", seconds);
    return 0;
}
