// The look-up's thread rules, the same for every backend: the system's look-up runs on a thread
// of its own, and the caller waits for it in 10 ms steps until the answer, the limit or a stop.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/proxy.h"
#include "platform/socket.h"

namespace zr::platform {
namespace {

using Clock = std::chrono::steady_clock;

// What the look-up thread hands to the waiting caller; shared, since either may end first.
struct LookUp {
    std::mutex mutex;
    std::condition_variable answered;
    bool done = false;
    Status status;
    ProxyAnswer answer;
};

}  // namespace

Status look_up_proxy(const std::string& url, const UserProxyConfig& config, unsigned limit_ms,
                     const std::atomic<bool>& stop, ProxyAnswer& out) {
    out = ProxyAnswer{};
    if (!config.auto_detect && config.config_script.empty()) {
        return Status(ErrorKind::kUnsupported, "the configuration asks for no look-up");
    }
    // A stopped connection starts no look-up that would run on for seconds with nobody waiting.
    if (stop.load(std::memory_order_relaxed)) {
        return Status(ErrorKind::kCancelled, "the proxy look-up was stopped");
    }
    auto state = std::make_shared<LookUp>();
    try {
        std::thread([state, url, config, limit_ms]() noexcept {
            ProxyAnswer answer;
            Status looked_up;
            try {
                looked_up = detail::ask_system_for_proxy(url, config, limit_ms, answer);
            } catch (...) {
                looked_up = Status(ErrorKind::kNetwork, "the proxy look-up failed");
            }
            std::lock_guard lock(state->mutex);
            state->status = std::move(looked_up);
            state->answer = std::move(answer);
            state->done = true;
            state->answered.notify_all();
        }).detach();
    } catch (const std::system_error& e) {
        return Status(ErrorKind::kIo, "starting the proxy look-up",
                      static_cast<std::uint32_t>(e.code().value()));
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(limit_ms);
    std::unique_lock lock(state->mutex);
    while (!state->done) {
        if (stop.load(std::memory_order_relaxed)) {
            return Status(ErrorKind::kCancelled, "the proxy look-up was stopped");
        }
        const auto now = Clock::now();
        if (now >= deadline) {
            return Status(
                ErrorKind::kNetwork,
                "no answer from the proxy look-up within " + std::to_string(limit_ms) + " ms",
                detail::kLookUpTimedOut);
        }
        state->answered.wait_for(lock, std::min<Clock::duration>(
                                           deadline - now, std::chrono::milliseconds(kWaitStepMs)));
    }
    out = state->answer;
    return state->status;
}

}  // namespace zr::platform
