// Many clients at once in one process: one download service per client, all fetching one URL
// with the updater's settings, started together. Prints, once every task has ended, the seconds
// until the last end and each client's time to its end (min, median, max).
//
//   zr_swarm URL CLIENTS OUT_DIR
//
// Each client writes OUT_DIR/client-N.zip; the caller compares them with the package.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "download/download.h"

namespace {

using Clock = std::chrono::steady_clock;

std::mutex mutex;
std::condition_variable cv;
std::vector<double> ended_after_s;  // guarded by mutex
Clock::time_point started;

std::int32_t handler(std::int32_t code, std::uintptr_t, std::int32_t, std::int32_t,
                     std::uintptr_t) {
    if (code == zr::download::kEventEndOfTask) {
        const double s = std::chrono::duration<double>(Clock::now() - started).count();
        std::lock_guard lock(mutex);
        ended_after_s.push_back(s);
        cv.notify_all();
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: zr_swarm URL CLIENTS OUT_DIR\n");
        return 2;
    }
    const std::string url = argv[1];
    const int clients = std::atoi(argv[2]);
    const std::string out = argv[3];
    std::vector<std::unique_ptr<zr::download::Download>> downloads;
    started = Clock::now();
    for (int i = 0; i < clients; ++i) {
        zr::download::TaskParam p;
        p.flags = zr::download::kFlagDownload;
        p.url = url;
        p.localPath = out + "/client-" + std::to_string(i) + ".zip";
        zr::download::use_updater_limits(p);
        p.eventHandler = &handler;
        downloads.push_back(std::make_unique<zr::download::Download>());
        if (!zr::download::add_task(*downloads.back(), p)) {
            std::fprintf(stderr, "client %d: the task did not start\n", i);
            return 1;
        }
    }
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return static_cast<int>(ended_after_s.size()) == clients; });
    std::sort(ended_after_s.begin(), ended_after_s.end());
    std::printf("last end %.2f s; a client's end after %.2f / %.2f / %.2f s (min / median / max)\n",
                ended_after_s.back(), ended_after_s.front(),
                ended_after_s[ended_after_s.size() / 2], ended_after_s.back());
    return 0;
}
