// The link-time stand-in for the download service (download/download.h) that the update window's
// handlers call: a target of its own, zr_download_double, that a program links in place of the
// real one, zr_download; CMake refuses a program that links both. It records what the handlers
// ask; a test sets what the service reports.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "download/task_param.h"

namespace zr::test {

struct DownloadDouble {
    std::mutex mutex;
    int add_calls = 0;                         // guarded by mutex, as are the next three
    std::optional<download::TaskParam> added;  // the record of the task added
    bool package_present_at_add = false;       // a file was at the record's localPath then
    bool running = false;                      // a task runs: add_task refuses, bytes_done counts
    std::atomic<std::int32_t> bytes{0};        // what bytes_done reports while a task runs
    // What target_path reports while a task runs: the record's localPath once it is added.
    std::optional<std::string> target;  // guarded by mutex

    void reset();
};
DownloadDouble& download_double();

}  // namespace zr::test
