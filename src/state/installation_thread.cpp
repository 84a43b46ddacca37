#include "state/installation_thread.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>
#include <utility>

#include "platform/program.h"
#include "platform/run_log.h"

namespace zr::state {
namespace {

std::mutex start_mutex;
Installation installation = nullptr;  // guarded by start_mutex
bool closed = true;                   // guarded by start_mutex
// The bytes of the package while the installation thread runs, else kNotInstalling. Written
// under start_mutex; read without it by the UI thread's wait, whose condition the message loop
// asks under a lock of its own.
constexpr std::int32_t kNotInstalling = -1;
std::atomic<std::int32_t> installing{kNotInstalling};

bool running() {
    return installing.load() != kNotInstalling;
}

// The thread's entry: nothing escapes it.
void installation_main(Installation run, Package package) noexcept {
    try {
        run(package);
    } catch (const std::exception& e) {
        runlog::write_made([&] { return std::string("the installation failed: ") + e.what(); });
    } catch (...) {
        runlog::write("the installation failed");
    }
    // Under the lock: whoever finds it over finds this thread done with all but the lock.
    std::lock_guard lock(start_mutex);
    installing.store(kNotInstalling);
    platform::wake_ui_thread();
}

}  // namespace

void set_installation(Installation run) {
    std::lock_guard lock(start_mutex);
    installation = run;
}

InstallationStart::InstallationStart() : lock_(start_mutex) {
    open_ = !closed && !running();
}

bool InstallationStart::start(Package package) {
    if (!open_ || installation == nullptr) {
        return false;
    }
    open_ = false;
    installing.store(std::max(package.bytes, std::int32_t{0}));
    try {
        std::thread(installation_main, installation, std::move(package)).detach();
        return true;
    } catch (...) {
        installing.store(kNotInstalling);
        runlog::write("no thread for the installation: nothing is installed");
        return false;
    }
}

std::optional<std::int32_t> bytes_being_installed() {
    const std::int32_t bytes = installing.load();
    if (bytes == kNotInstalling) {
        return std::nullopt;
    }
    return bytes;
}

void wait_for_installation() {
    {
        std::lock_guard lock(start_mutex);
        closed = true;
        if (!running()) {
            return;
        }
    }
    runlog::write("both windows were closed during the installation: the run ends with it");
    platform::take_messages_until([] { return !running(); });
}

void open_installation_start() {
    std::lock_guard lock(start_mutex);
    closed = false;
}

void close_installation_start() {
    std::lock_guard lock(start_mutex);
    closed = true;
}

}  // namespace zr::state
