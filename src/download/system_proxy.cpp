#include "download/system_proxy.h"

#include <system_error>
#include <thread>
#include <utility>

#include "download/proxy_rules.h"
#include "platform/program.h"
#include "platform/proxy.h"

namespace zr::download {
namespace {

ProxyRoute looked_up_route(const std::string& url, const platform::UserProxySettings& settings,
                           const Status& read, const std::atomic<bool>& stop) {
    ProxyLookup lookup;
    lookup.status =
        platform::look_up_proxy(url, settings, kProxyLookupLimitMs, stop, lookup.answer);
    return route_from_settings(url, settings, read, &lookup);
}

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
            handover.route = looked_up_route(url, settings, read, never);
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
    platform::UserProxySettings settings;
    const Status read = platform::read_user_proxy_settings(settings);
    if (read.ok() && wants_lookup(settings)) {
        return looked_up_route(url, settings, read, stop);
    }
    return route_from_settings(url, settings, read, nullptr);
}

ProxyRoute task_route(const TaskParam& param, const std::string& url,
                      const std::atomic<bool>& stop) {
    if (param.proxy && !param.proxy->empty()) {
        return explicit_route(*param.proxy);
    }
    if (param.systemProxy) {
        return system_route(url, stop);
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
