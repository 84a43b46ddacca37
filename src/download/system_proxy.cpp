#include "download/system_proxy.h"

#include <system_error>
#include <thread>
#include <utility>

#include "download/proxy_rules.h"
#include "platform/program.h"
#include "platform/proxy.h"

namespace zr::download {
namespace {

struct Handover {
    void (*done)(ProxyRoute);
    ProxyRoute route;
};

// Runs on the UI thread, inside its message loop: nothing may leave it.
void hand_over(void* context) noexcept {
    auto* handover = static_cast<Handover*>(context);
    try {
        handover->done(std::move(handover->route));
    } catch (...) {
    }
}

void look_up_then_hand_over(const std::string& url, const platform::UserProxySettings& settings,
                            const Status& read, void (*done)(ProxyRoute)) noexcept {
    // The window's look-up has no tear-down to wait for: the end sequence drops its answer.
    static const std::atomic<bool> never{false};
    try {
        Handover handover{done, {}};
        try {
            handover.route = system_route(url, never);
        } catch (...) {
            // Out of memory on the way: the static settings still give the route.
            handover.route = route_from_settings(url, settings, read, nullptr);
        }
        platform::call_on_ui_thread(hand_over, &handover);
    } catch (...) {
    }
}

}  // namespace

ProxyRoute system_route(const std::string& url, const std::atomic<bool>& stop) {
    return SystemProxy().route(url, stop);
}

ProxyRoute SystemProxy::route(const std::string& url, const std::atomic<bool>& stop) {
    platform::UserProxySettings settings;
    const Status read = platform::read_user_proxy_settings(settings);
    if (!read.ok() || !wants_lookup(settings)) {
        return route_from_settings(url, settings, read, nullptr);
    }
    if (failed_for_ == settings) {
        const ProxyLookup earlier{
            Status(failure_.kind(), "for an earlier address: " + failure_.error().detail,
                   failure_.error().os_code),
            {}};
        return route_from_settings(url, settings, read, &earlier);
    }
    ProxyLookup lookup;
    lookup.status =
        platform::look_up_proxy(url, settings, kProxyLookupLimitMs, stop, lookup.answer);
    // A stop is not the system's answer; anything else that failed would fail again.
    if (!lookup.status.ok() && lookup.status.kind() != ErrorKind::kCancelled) {
        failed_for_ = settings;
        failure_ = lookup.status;
    } else {
        failed_for_.reset();
    }
    return route_from_settings(url, settings, read, &lookup);
}

ProxyRoute task_route(const TaskParam& param, SystemProxy& system, const std::string& url,
                      const std::atomic<bool>& stop) {
    if (param.proxy && !param.proxy->empty()) {
        return explicit_route(*param.proxy);
    }
    if (param.systemProxy) {
        return system.route(url, stop);
    }
    return direct_route("direct: the task names no proxy");
}

void ask_system_route(const std::string& url, void (*done)(ProxyRoute route)) {
    platform::UserProxySettings settings;
    const Status read = platform::read_user_proxy_settings(settings);
    if (read.ok() && wants_lookup(settings)) {
        try {
            std::thread(look_up_then_hand_over, url, settings, read, done).detach();
            return;
        } catch (const std::system_error&) {
            // No thread for the look-up: the static settings hold.
        }
    }
    done(route_from_settings(url, settings, read, nullptr));
}

}  // namespace zr::download
