// Native builds have no system proxy settings: every task goes direct.
#include "platform/proxy.h"

namespace zr::platform {

Status read_user_proxy_settings(UserProxySettings& out) {
    out = UserProxySettings{};
    return {};
}

Status look_up_proxy(const std::string&, const UserProxySettings&, unsigned, ProxyAnswer& out) {
    out = ProxyAnswer{};
    return Status(ErrorKind::kUnsupported, "no proxy look-up on this system");
}

}  // namespace zr::platform
