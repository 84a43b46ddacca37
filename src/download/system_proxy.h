// The user's proxy, asked for each address: the configuration read afresh, and where they ask for
// it the system's look-up, which may take seconds. The connection asks, on its own thread, for the
// task's address and for each redirect to another server.
#pragma once

#include <atomic>
#include <optional>
#include <string>

#include "download/proxy_route.h"
#include "download/task_param.h"
#include "platform/error.h"
#include "platform/proxy.h"

namespace zr::download {

// A slow auto-detection or configuration script never holds the download up for longer.
inline constexpr unsigned kProxyLookupLimitMs = 5000;

// One connection's questions to the user's proxy configuration, one per address it goes to. A
// look-up that failed (no script found, no answer in time) is not asked again while the
// configuration stays the same: every later address would wait for it again, up to
// kProxyLookupLimitMs each, and the static configuration holds for them as they did for the first.
// Not shared between threads.
class SystemProxy {
  public:
    // The route for url by the user's proxy configuration. Blocks for the look-up, at most
    // kProxyLookupLimitMs, and about 10 ms once stop is set (the static configuration then holds);
    // never on the UI thread.
    ProxyRoute route(const std::string& url, const std::atomic<bool>& stop);

  private:
    std::optional<platform::UserProxyConfig> failed_for_;
    Status failure_;
};

// The route of a task's request for url: the proxy that the record names, else the user's
// configuration when the record asks for it (systemProxy), else direct. Blocks as
// SystemProxy::route.
ProxyRoute task_route(const TaskParam& param, SystemProxy& system, const std::string& url,
                      const std::atomic<bool>& stop);

}  // namespace zr::download
