// The system's proxy settings through WinHTTP. winhttp.dll is loaded from the system folder when
// first needed (system_library.h): nothing of it is paid at start-up, and no copy planted in the
// run directory (which receives downloaded files) can stand in for it.
#include <windows.h>
#include <winhttp.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "platform/proxy.h"
#include "platform/win32/system_library.h"
#include "platform/win32/unique_handle.h"
#include "platform/win32/wide.h"

namespace zr::platform {
namespace {

struct WinHttp {
    decltype(&::WinHttpGetIEProxyConfigForCurrentUser) get_ie_config = nullptr;
    decltype(&::WinHttpOpen) open = nullptr;
    decltype(&::WinHttpSetTimeouts) set_timeouts = nullptr;
    decltype(&::WinHttpGetProxyForUrl) get_proxy_for_url = nullptr;
    decltype(&::WinHttpCloseHandle) close = nullptr;
    DWORD load_error = 0;

    bool ready() const {
        return get_ie_config != nullptr && open != nullptr && set_timeouts != nullptr &&
               get_proxy_for_url != nullptr && close != nullptr;
    }
};

template <typename Fn>
void bind(HMODULE module, const char* name, Fn& fn) {
    fn = win32::library_function<Fn>(module, name);
}

// Loaded once, kept for the life of the process: a look-up thread may outlive its caller.
const WinHttp& winhttp() {
    static const WinHttp api = [] {
        WinHttp a;
        HMODULE module = win32::system_library(L"winhttp.dll");
        if (module == nullptr) {
            a.load_error = ::GetLastError();
            return a;
        }
        bind(module, "WinHttpGetIEProxyConfigForCurrentUser", a.get_ie_config);
        bind(module, "WinHttpOpen", a.open);
        bind(module, "WinHttpSetTimeouts", a.set_timeouts);
        bind(module, "WinHttpGetProxyForUrl", a.get_proxy_for_url);
        bind(module, "WinHttpCloseHandle", a.close);
        if (!a.ready()) {
            a.load_error = ERROR_PROC_NOT_FOUND;
        }
        return a;
    }();
    return api;
}

// The owner of WinHTTP's handles; its close routine comes from the library loaded above.
struct InternetTraits {
    using Type = HINTERNET;
    static Type invalid() { return nullptr; }
    static void close(Type h) { winhttp().close(h); }
};
using InternetHandle = win32::UniqueHandle<InternetTraits>;

// WinHTTP hands out its texts from the global heap; the caller frees them.
std::string take(LPWSTR& text) {
    std::string out;
    if (text != nullptr) {
        out = win32::narrow(text);
        ::GlobalFree(text);
        text = nullptr;
    }
    return out;
}

Status not_loaded(const WinHttp& api) {
    return Status(ErrorKind::kUnsupported, "winhttp.dll could not be loaded", api.load_error);
}

Status ask_winhttp(const WinHttp& api, const std::wstring& url, bool auto_detect,
                   const std::wstring& script, unsigned limit_ms, ProxyAnswer& out) {
    InternetHandle session(api.open(L"zrupdater", WINHTTP_ACCESS_TYPE_NO_PROXY,
                                    WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session) {
        return Status(ErrorKind::kNetwork, "opening a WinHTTP session", ::GetLastError());
    }
    // Bounds the script's download; the caller's wait bounds the rest (DHCP, DNS).
    const int limit = static_cast<int>(limit_ms);
    api.set_timeouts(session.get(), limit, limit, limit, limit);

    WINHTTP_AUTOPROXY_OPTIONS options{};
    if (auto_detect) {
        options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
        options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    }
    if (!script.empty()) {
        options.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
        options.lpszAutoConfigUrl = script.c_str();
    }
    WINHTTP_PROXY_INFO info{};
    BOOL ok = api.get_proxy_for_url(session.get(), url.c_str(), &options, &info);
    DWORD error = ok ? 0 : ::GetLastError();
    // A script server that wants the user's logon gets it on the second try only, as WinHTTP's
    // documentation advises.
    if (!ok && error == ERROR_WINHTTP_LOGIN_FAILURE) {
        options.fAutoLogonIfChallenged = TRUE;
        ok = api.get_proxy_for_url(session.get(), url.c_str(), &options, &info);
        error = ok ? 0 : ::GetLastError();
    }
    if (!ok) {
        return Status(ErrorKind::kNetwork, "no proxy from auto-detection or configuration script",
                      error);
    }
    out.named = info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && info.lpszProxy != nullptr;
    out.proxy = take(info.lpszProxy);
    out.bypass = take(info.lpszProxyBypass);
    if (!out.named) {
        out.proxy.clear();
        out.bypass.clear();
    }
    return {};
}

// What the look-up thread hands to the waiting caller; shared, since either may end first.
struct LookUp {
    std::mutex mutex;
    std::condition_variable answered;
    bool done = false;
    Status status;
    ProxyAnswer answer;
};

}  // namespace

Status read_user_proxy_settings(UserProxySettings& out) {
    out = UserProxySettings{};
    const WinHttp& api = winhttp();
    if (!api.ready()) {
        return not_loaded(api);
    }
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
    if (!api.get_ie_config(&config)) {
        return Status(ErrorKind::kIo, "reading the user's proxy settings", ::GetLastError());
    }
    out.auto_detect = config.fAutoDetect != FALSE;
    out.config_script = take(config.lpszAutoConfigUrl);
    out.proxy = take(config.lpszProxy);
    out.bypass = take(config.lpszProxyBypass);
    return {};
}

Status look_up_proxy(const std::string& url, const UserProxySettings& settings, unsigned limit_ms,
                     ProxyAnswer& out) {
    out = ProxyAnswer{};
    const WinHttp& api = winhttp();
    if (!api.ready()) {
        return not_loaded(api);
    }
    if (!settings.auto_detect && settings.config_script.empty()) {
        return Status(ErrorKind::kUnsupported, "the settings ask for no look-up");
    }
    auto state = std::make_shared<LookUp>();
    try {
        std::thread([state, &api, wide_url = win32::widen(url),
                     script = win32::widen(settings.config_script),
                     auto_detect = settings.auto_detect, limit_ms]() noexcept {
            ProxyAnswer answer;
            Status status;
            try {
                status = ask_winhttp(api, wide_url, auto_detect, script, limit_ms, answer);
            } catch (...) {
                status = Status(ErrorKind::kNetwork, "the proxy look-up failed");
            }
            std::lock_guard lock(state->mutex);
            state->status = std::move(status);
            state->answer = std::move(answer);
            state->done = true;
            state->answered.notify_all();
        }).detach();
    } catch (const std::system_error& e) {
        return Status(ErrorKind::kIo, "starting the proxy look-up",
                      static_cast<std::uint32_t>(e.code().value()));
    }
    std::unique_lock lock(state->mutex);
    if (!state->answered.wait_for(lock, std::chrono::milliseconds(limit_ms),
                                  [&] { return state->done; })) {
        return Status(ErrorKind::kNetwork,
                      "no answer from the proxy look-up within " + std::to_string(limit_ms) + " ms",
                      ERROR_TIMEOUT);
    }
    out = state->answer;
    return state->status;
}

}  // namespace zr::platform
