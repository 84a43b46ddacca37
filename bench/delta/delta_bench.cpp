// One update's download and check as the updater runs them: the download service fetches URL to
// OUT with the updater's settings (with KEPT, the package kept from the last update, it fetches
// only what changed), then the installation's check reads OUT with the trusted KEY. Prints one
// line: seconds from the task's start to the end of the download and to the check's verdict,
// the bytes received, the verdict. bench/delta/run.sh runs it (natively and under Wine).
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>

#include "download/download.h"
#include "install/byte_source.h"
#include "install/delta.h"
#include "install/package_check.h"
#include "install/zip_archive.h"
#include "platform/files.h"

namespace {

std::mutex mutex;
std::condition_variable cv;
bool ended = false;
std::int32_t received = 0;
zr::download::Download* object = nullptr;

std::int32_t handler(std::int32_t code, std::uintptr_t, std::int32_t, std::int32_t,
                     std::uintptr_t) {
    if (code == zr::download::kEventEndOfTask) {
        std::lock_guard lock(mutex);
        received = zr::download::bytes_done(*object);
        ended = true;
        cv.notify_all();
    }
    return 0;
}

std::string first_key(const char* path) {
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("RW")) {
            return line;
        }
    }
    return {};
}

// The installation's check of the file at path: its reading by the strict reader, then the
// signature over every byte.
zr::Status check(const std::string& path, const std::vector<zr::install::PublicKey>& keys) {
    zr::platform::File file;
    std::uint64_t size = 0;
    zr::Status read = zr::platform::File::open_read(path, file);
    if (read.ok()) {
        read = file.size(size);
    }
    if (!read.ok()) {
        return read;
    }
    const zr::install::FileSource source(file, size);
    zr::install::ZipArchive archive;
    if (read = zr::install::read_archive(source, archive); !read.ok()) {
        return read;
    }
    return zr::install::check_package(source, archive, keys, std::nullopt);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: zr_delta_bench URL OUT KEY.pub [KEPT]\n");
        return 2;
    }
    std::vector<zr::install::PublicKey> keys;
    if (!zr::install::parse_public_keys(first_key(argv[3]), keys).ok()) {
        std::fprintf(stderr, "no key in %s\n", argv[3]);
        return 2;
    }
    static_cast<void>(zr::platform::delete_file(argv[2]));
    zr::download::Download d;
    object = &d;
    zr::download::TaskParam p;
    p.flags = zr::download::kFlagDownload;
    p.url = argv[1];
    p.localPath = argv[2];
    zr::download::use_updater_limits(p);
    p.eventHandler = &handler;
    if (argc > 4) {
        p.keptPackage = [kept = std::string(argv[4]), keys] {
            return zr::install::make_delta_source(kept, keys);
        };
    }
    const auto t0 = std::chrono::steady_clock::now();
    if (!zr::download::add_task(d, p)) {
        std::fprintf(stderr, "add_task failed\n");
        return 1;
    }
    {
        std::unique_lock lock(mutex);
        cv.wait(lock, [] { return ended; });
    }
    const auto t1 = std::chrono::steady_clock::now();
    const zr::Status verdict = check(argv[2], keys);
    const auto t2 = std::chrono::steady_clock::now();
    const auto seconds = [](auto a, auto b) {
        return std::chrono::duration<double>(b - a).count();
    };
    std::printf("download_s=%.3f verdict_s=%.3f received=%d verdict=%s\n", seconds(t0, t1),
                seconds(t0, t2), static_cast<int>(received),
                verdict.ok() ? "passed" : verdict.message().c_str());
    return verdict.ok() ? 0 : 1;
}
