#include "download/system_proxy.h"

#include "download/proxy_rules.h"
#include "platform/proxy.h"

namespace zr::download {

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

}  // namespace zr::download
