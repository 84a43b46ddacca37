#include "state/update_state.h"

#include <atomic>
#include <memory>

#include "state/installation_thread.h"

namespace zr::state {
namespace {

// The package size crosses threads; the progress tick must never see half of a write.
static_assert(std::atomic<double>::is_always_lock_free,
              "the package size needs a lock-free 64-bit atomic on this target");

const char* package_name_value = "";
std::unique_ptr<download::TaskParam> task_record_value;
std::unique_ptr<download::Download> download_value;
std::atomic<double> package_size_value{0.0};
bool download_allowed_value = true;  // UI thread

}  // namespace

const char* package_name() {
    return package_name_value;
}
void set_package_name(const char* constant) {
    package_name_value = constant;
}

download::TaskParam& task_record() {
    return *task_record_value;
}
download::Download& download_object() {
    return *download_value;
}

double package_size() {
    return package_size_value.load();
}
void set_package_size(double bytes) {
    package_size_value.store(bytes);
}

bool download_allowed() {
    return download_allowed_value;
}
void set_download_allowed(bool allowed) {
    download_allowed_value = allowed;
}

void create_update_state() {
    // Value-initialised, so every member has its default: owned texts, proxy and referer absent.
    task_record_value = std::make_unique<download::TaskParam>();
    download_value = std::make_unique<download::Download>();
    open_installation_start();
}

void exit_hook() {
    // A late end-of-task handler reads the download object only while it may still start one.
    close_installation_start();
    // The package name only ever refers to a constant: nothing to release.
    task_record_value.reset();
    if (download_value) {
        download::tear_down(*download_value);
        // A worker thread that still finishes holds the slot, not this object.
        download_value.reset();
    }
}

}  // namespace zr::state
