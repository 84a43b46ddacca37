// The system's proxy settings: what the current user's Internet settings say, and the system's
// own look-up of the proxy for one address (auto-detection, configuration script).
#pragma once

#include <string>

#include "platform/error.h"

namespace zr::platform {

// The current user's Internet settings for proxies, as the system keeps them.
struct UserProxySettings {
    bool auto_detect = false;
    std::string config_script;  // address of a configuration script; empty: none
    std::string proxy;   // static proxy list ("host:port" or "http=host:port;..."); empty: none
    std::string bypass;  // the static proxy's bypass list
};

// What the look-up said for one address.
struct ProxyAnswer {
    bool named = false;  // false: go direct
    std::string proxy;   // proxy list, when named
    std::string bypass;
};

// The settings (WinHttpGetIEProxyConfigForCurrentUser). winhttp.dll is loaded from the system
// folder on the first call, not at start-up. The POSIX backend has none: every member empty.
// Any thread.
Status read_user_proxy_settings(UserProxySettings& out);

// Asks the system for the proxy of url by the settings' auto-detection and/or configuration
// script (WinHttpGetProxyForUrl). Returns within about limit_ms whatever the network does: the
// look-up runs on a thread of its own, and an answer that comes later is dropped. Blocks; never
// call it on the UI thread. kUnsupported on POSIX.
Status look_up_proxy(const std::string& url, const UserProxySettings& settings, unsigned limit_ms,
                     ProxyAnswer& out);

}  // namespace zr::platform
