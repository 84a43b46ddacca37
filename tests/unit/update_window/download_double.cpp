// The download service as the update window's test stands it in: no thread, no connection.
#include <filesystem>

#include "doubles.h"
#include "download/download.h"

namespace zr::test {

void DownloadDouble::reset() {
    std::lock_guard lock(mutex);
    add_calls = 0;
    added.reset();
    package_present_at_add = false;
    running = false;
    bytes = 0;
    target.reset();
}

DownloadDouble& download_double() {
    static DownloadDouble service;
    return service;
}

}  // namespace zr::test

namespace zr::download {
namespace detail {
struct Slot {};
}  // namespace detail

Download::Download() : slot_(std::make_shared<detail::Slot>()) {}
Download::~Download() = default;

bool add_task(Download&, const TaskParam& param) {
    test::DownloadDouble& service = test::download_double();
    std::lock_guard lock(service.mutex);
    ++service.add_calls;
    if (service.running) {
        return false;
    }
    service.added = param;
    service.package_present_at_add = std::filesystem::exists(param.localPath);
    service.running = true;
    service.target = param.localPath;
    return true;
}

std::int32_t bytes_done(const Download&) {
    test::DownloadDouble& service = test::download_double();
    std::lock_guard lock(service.mutex);
    return service.running ? service.bytes.load() : 0;
}

std::optional<std::string> target_path(const Download&) {
    test::DownloadDouble& service = test::download_double();
    std::lock_guard lock(service.mutex);
    return service.running ? service.target : std::nullopt;
}

void tear_down(Download&) {
    test::DownloadDouble& service = test::download_double();
    std::lock_guard lock(service.mutex);
    service.running = false;
}

}  // namespace zr::download
