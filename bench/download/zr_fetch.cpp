// Fetches one URL with the download service and the updater's settings; prints seconds, bytes,
// MB/s and peak memory on one line. With a fourth argument, a folder, the run log is written
// there as the updater writes it, so that its cost can be measured.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "download/download.h"
#include "platform/run_log.h"

#ifdef _WIN32
#include <windows.h>

#include <psapi.h>
#else
#include <sys/resource.h>
#endif

namespace {
std::mutex mutex;
std::condition_variable cv;
bool ended = false;
std::int32_t end_value = 0;
std::int32_t received = 0;
zr::download::Download* object = nullptr;

std::int32_t handler(std::int32_t code, std::uintptr_t, std::int32_t first, std::int32_t,
                     std::uintptr_t) {
    if (code == zr::download::kEventEndOfTask) {
        std::lock_guard lock(mutex);
        received = zr::download::bytes_done(*object);
        end_value = first;
        ended = true;
        cv.notify_all();
    }
    return 0;
}

double peak_mib() {
#ifdef _WIN32
    PROCESS_MEMORY_COUNTERS pmc{};
    ::GetProcessMemoryInfo(::GetCurrentProcess(), &pmc, sizeof pmc);
    return static_cast<double>(pmc.PeakWorkingSetSize) / 1048576.0;
#else
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_maxrss) / 1024.0;
#endif
}
}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: zr_fetch URL PATH [receiveChunk [LOG-FOLDER]]\n");
        return 2;
    }
    zr::download::Download d;
    object = &d;
    zr::download::TaskParam p;
    p.flags = zr::download::kFlagDownload;
    p.url = argv[1];
    p.localPath = argv[2];
    zr::download::use_updater_limits(p);
    if (argc > 3) {
        p.receiveChunk = std::atoi(argv[3]);
    }
    p.eventHandler = &handler;
    if (argc > 4 && zr::runlog::open(argv[4], "").empty()) {
        std::fprintf(stderr, "no run log in %s\n", argv[4]);
        return 1;
    }
    const auto started = std::chrono::steady_clock::now();
    if (!zr::download::add_task(d, p)) {
        std::fprintf(stderr, "add_task refused\n");
        return 1;
    }
    std::unique_lock lock(mutex);
    cv.wait(lock, [] { return ended; });
    const double s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("%.3f s %d bytes %.0f MB/s peak %.1f MiB\n", s, received, received / s / 1e6,
                peak_mib());
    return received == end_value && received > 0 ? 0 : 1;
}
