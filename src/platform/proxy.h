// The system's proxy configuration: what the current user's Internet Options say, and the system's
// own look-up of the proxy for one address (auto-detection, configuration script).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/error.h"

namespace zr::platform {

// The current user's Internet Options for proxies, as the system keeps them.
struct UserProxyConfig {
    bool auto_detect = false;
    std::string config_script;  // address of a configuration script; empty: none
    std::string proxy;   // static proxy list ("host:port" or "http=host:port;..."); empty: none
    std::string bypass;  // the static proxy's bypass list
    friend bool operator==(const UserProxyConfig&, const UserProxyConfig&) = default;
};

// What the look-up said for one address, as the system said it; the download's rules read it.
struct ProxyAnswer {
    enum class Form : std::uint8_t {
        // The script's own answer, every entry in its order: "PROXY host:port; SOCKS h:p; DIRECT".
        kScript,
        // A proxy list in the configuration's form ("host:port;host:port"), with a bypass list:
        // what the system's older look-up gives, which keeps the script's proxies but drops its
        // DIRECT.
        kList,
    };
    Form form = Form::kScript;
    std::string proxies;  // empty: go direct
    std::string bypass;   // kList only
};

// The configuration (WinHttpGetIEProxyConfigForCurrentUser). winhttp.dll is loaded from the system
// folder on the first call, not at start-up. Natively every member is empty unless a test
// scripted them (platform/posix/proxy_script.h). Any thread.
Status read_user_proxy_config(UserProxyConfig& out);

// Asks the system for the proxy of url by the configuration's auto-detection and/or configuration
// script. Returns within about limit_ms whatever the network does, and within about 10 ms once
// stop is set (kCancelled): the look-up runs on a thread of its own, and an answer that comes
// later is dropped. Blocks; never call it on the UI thread. kUnsupported when the configuration
// asks for no look-up, or natively unless a test scripted an answer.
Status look_up_proxy(const std::string& url, const UserProxyConfig& config, unsigned limit_ms,
                     const std::atomic<bool>& stop, ProxyAnswer& out);

namespace detail {
// Each backend's look-up itself, on the look-up's own thread: it may take as long as the system
// takes, since look_up_proxy stops waiting for it at the limit. limit_ms bounds what the backend
// can bound (a script's download).
Status ask_system_for_proxy(const std::string& url, const UserProxyConfig& config,
                            unsigned limit_ms, ProxyAnswer& out);
// The system's own error code of a look-up that gave no answer within its limit.
extern const std::uint32_t kLookUpTimedOut;
}  // namespace detail

}  // namespace zr::platform
