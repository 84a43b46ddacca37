// Link-time stand-ins for the two services that the update window's handlers call: the download
// service (download/download.h) and the installation (install/installation.h). Each is a target
// of its own, zr_download_double and zr_installation_double, that a program links in place of
// the real one, zr_download and zr_install; CMake refuses a program that links both. They record
// what the handlers ask; a test sets what the service reports.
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

    void reset();
};
DownloadDouble& download_double();

struct InstallationDouble {
    std::mutex mutex;
    std::atomic<int> installs{0};
    std::atomic<std::int32_t> bytes_at_install{-1};  // the download's count as it began
    std::string package_name;                        // guarded by mutex: what the last one was
    std::optional<bool> start_application;           // given, likewise

    void reset();
};
InstallationDouble& installation_double();

}  // namespace zr::test
