// Native builds have no system proxy configuration: every task goes direct, unless a test scripted
// configuration and answers (platform/posix/proxy_script.h).
#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/posix/proxy_script.h"
#include "platform/proxy.h"

namespace zr::platform {
namespace {

struct Script {
    std::mutex mutex;
    UserProxyConfig config;
    std::function<testing::ScriptedAnswer(const std::string&)> answer_for;
    std::vector<std::string> urls;
};

Script& script() {
    static Script s;
    return s;
}

}  // namespace

Status read_user_proxy_config(UserProxyConfig& out) {
    Script& s = script();
    std::lock_guard lock(s.mutex);
    out = s.config;
    return {};
}

namespace detail {

const std::uint32_t kLookUpTimedOut = ETIMEDOUT;

Status ask_system_for_proxy(const std::string& url, const UserProxyConfig&, unsigned,
                            ProxyAnswer& out) {
    testing::ScriptedAnswer scripted;
    {
        Script& s = script();
        std::lock_guard lock(s.mutex);
        s.urls.push_back(url);
        if (!s.answer_for) {
            return Status(ErrorKind::kUnsupported, "no proxy look-up on this system");
        }
        scripted = s.answer_for(url);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(scripted.delay_ms));
    out = std::move(scripted.answer);
    return scripted.status;
}

}  // namespace detail

namespace testing {

void script_system_proxy(const UserProxyConfig& config,
                         std::function<ScriptedAnswer(const std::string& url)> answer_for) {
    Script& s = script();
    std::lock_guard lock(s.mutex);
    s.config = config;
    s.answer_for = std::move(answer_for);
    s.urls.clear();
}

void clear_system_proxy() {
    script_system_proxy(UserProxyConfig{}, nullptr);
}

std::vector<std::string> looked_up_urls() {
    Script& s = script();
    std::lock_guard lock(s.mutex);
    return s.urls;
}

}  // namespace testing
}  // namespace zr::platform
