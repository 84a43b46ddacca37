#include "download/system_proxy.h"

#include "download/proxy_rules.h"
#include "platform/proxy.h"

namespace zr::download {

ProxyRoute SystemProxy::route(const std::string& url, const std::atomic<bool>& stop) {
    platform::UserProxyConfig config;
    const Status read = platform::read_user_proxy_config(config);
    if (!read.ok() || !wants_lookup(config)) {
        return route_from_config(url, config, read, nullptr);
    }
    if (failed_for_ == config) {
        const ProxyLookup earlier{
            Status(failure_.kind(), "for an earlier address: " + failure_.error().detail,
                   failure_.error().os_code),
            {}};
        return route_from_config(url, config, read, &earlier);
    }
    ProxyLookup lookup;
    lookup.status = platform::look_up_proxy(url, config, kProxyLookupLimitMs, stop, lookup.answer);
    // A stop is not the system's answer; anything else that failed would fail again.
    if (!lookup.status.ok() && lookup.status.kind() != ErrorKind::kCancelled) {
        failed_for_ = config;
        failure_ = lookup.status;
    } else {
        failed_for_.reset();
    }
    return route_from_config(url, config, read, &lookup);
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
