// Native builds have no system proxy of their own: tests script one here, the user's proxy
// configuration and the look-up's answer for each address, as a configuration script would give it.
// The product never calls these.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/proxy.h"

namespace zr::platform::testing {

// What one look-up gives, after delay_ms on the look-up's own thread.
struct ScriptedAnswer {
    Status status;
    ProxyAnswer answer;
    unsigned delay_ms = 0;
};

// From now on read_user_proxy_config gives config, and each look-up answers as answer_for
// says for its address. Any thread.
void script_system_proxy(const UserProxyConfig& config,
                         std::function<ScriptedAnswer(const std::string& url)> answer_for);
// No configuration and no look-up again.
void clear_system_proxy();
// The addresses looked up since the last script_system_proxy, in their order.
std::vector<std::string> looked_up_urls();

}  // namespace zr::platform::testing
