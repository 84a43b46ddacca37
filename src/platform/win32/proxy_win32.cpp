// The system's proxy configuration through WinHTTP. winhttp.dll is loaded from the system folder
// when first needed (system_library.h): nothing of it is paid at start-up, and no copy planted in
// the run directory (which receives downloaded files) can stand in for it.
#include <windows.h>
#include <winhttp.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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
    // Windows 8 and later: the look-up that keeps the script's whole list, DIRECT included.
    decltype(&::WinHttpSetStatusCallback) set_status_callback = nullptr;
    decltype(&::WinHttpCreateProxyResolver) create_resolver = nullptr;
    decltype(&::WinHttpGetProxyForUrlEx) get_proxy_for_url_ex = nullptr;
    decltype(&::WinHttpGetProxyResult) get_proxy_result = nullptr;
    decltype(&::WinHttpFreeProxyResult) free_proxy_result = nullptr;
    DWORD load_error = 0;

    bool ready() const {
        return get_ie_config != nullptr && open != nullptr && set_timeouts != nullptr &&
               get_proxy_for_url != nullptr && close != nullptr;
    }
    bool has_resolver() const {
        return set_status_callback != nullptr && create_resolver != nullptr &&
               get_proxy_for_url_ex != nullptr && get_proxy_result != nullptr &&
               free_proxy_result != nullptr;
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
        bind(module, "WinHttpSetStatusCallback", a.set_status_callback);
        bind(module, "WinHttpCreateProxyResolver", a.create_resolver);
        bind(module, "WinHttpGetProxyForUrlEx", a.get_proxy_for_url_ex);
        bind(module, "WinHttpGetProxyResult", a.get_proxy_result);
        bind(module, "WinHttpFreeProxyResult", a.free_proxy_result);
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

WINHTTP_AUTOPROXY_OPTIONS options_for(bool auto_detect, const std::wstring& script) {
    WINHTTP_AUTOPROXY_OPTIONS options{};
    if (auto_detect) {
        options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
        options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    }
    if (!script.empty()) {
        options.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
        options.lpszAutoConfigUrl = script.c_str();
    }
    return options;
}

Status no_proxy_found(DWORD error) {
    return Status(ErrorKind::kNetwork, "no proxy from auto-detection or configuration script",
                  error);
}

// More than any real script answers; the rules keep fewer still.
constexpr DWORD kMaxResultEntries = 64;

// The newer look-up's entries in the script's own words: "PROXY host:port; DIRECT".
std::string script_answer(const WINHTTP_PROXY_RESULT& result) {
    std::string text;
    for (DWORD i = 0; i < result.cEntries && i < kMaxResultEntries; ++i) {
        const WINHTTP_PROXY_RESULT_ENTRY& e = result.pEntries[i];
        if (!text.empty()) {
            text += "; ";
        }
        if (!e.fProxy) {
            text += "DIRECT";
            continue;
        }
        switch (e.ProxyScheme) {
            case INTERNET_SCHEME_HTTP:
                text += "PROXY ";
                break;
            case INTERNET_SCHEME_HTTPS:
                text += "HTTPS ";
                break;
            case INTERNET_SCHEME_SOCKS:
                text += "SOCKS ";
                break;
            default:
                text += "UNKNOWN ";
                break;
        }
        const std::string host = e.pwszProxy != nullptr ? win32::narrow(e.pwszProxy) : "";
        text += host.find(':') != std::string::npos ? "[" + host + "]" : host;
        text += ":" + std::to_string(e.ProxyPort);
    }
    return text;
}

// One call of the newer look-up, which answers through the session's callback on a thread of
// WinHTTP's.
struct ResolverCall {
    win32::KernelHandle done{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    DWORD error = ERROR_SUCCESS;
};

void CALLBACK on_resolver_status(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD) {
    auto* call = reinterpret_cast<ResolverCall*>(context);
    if (call == nullptr) {
        return;
    }
    if (status == WINHTTP_CALLBACK_STATUS_REQUEST_ERROR) {
        const auto* result = static_cast<const WINHTTP_ASYNC_RESULT*>(info);
        call->error = result != nullptr ? result->dwError : ERROR_WINHTTP_INTERNAL_ERROR;
    } else if (status != WINHTTP_CALLBACK_STATUS_GETPROXYFORURL_COMPLETE) {
        return;
    }
    ::SetEvent(call->done.get());
}

// The newer look-up (Windows 8 and later), which keeps the script's whole list. Nothing when the
// system can't run it (Windows 7, Wine): then the older look-up answers.
std::optional<Status> ask_resolver(const WinHttp& api, const std::wstring& url,
                                   WINHTTP_AUTOPROXY_OPTIONS options, unsigned limit_ms,
                                   ProxyAnswer& out) {
    if (!api.has_resolver()) {
        return std::nullopt;
    }
    // Declared before the handles, so that they close first: no callback comes after that.
    std::vector<std::unique_ptr<ResolverCall>> calls;
    InternetHandle session(api.open(L"zrupdater", WINHTTP_ACCESS_TYPE_NO_PROXY,
                                    WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS,
                                    WINHTTP_FLAG_ASYNC));
    if (!session) {
        return std::nullopt;
    }
    const int limit = static_cast<int>(limit_ms);
    api.set_timeouts(session.get(), limit, limit, limit, limit);
    // The callback goes on the session before the resolver is made, as WinHTTP asks.
    if (api.set_status_callback(
            session.get(), on_resolver_status,
            WINHTTP_CALLBACK_FLAG_REQUEST_ERROR | WINHTTP_CALLBACK_FLAG_GETPROXYFORURL_COMPLETE,
            0) == WINHTTP_INVALID_STATUS_CALLBACK) {
        return std::nullopt;
    }
    HINTERNET made = nullptr;
    if (api.create_resolver(session.get(), &made) != ERROR_SUCCESS || made == nullptr) {
        return std::nullopt;
    }
    InternetHandle resolver(made);
    for (;;) {
        calls.push_back(std::make_unique<ResolverCall>());
        ResolverCall& call = *calls.back();
        if (!call.done) {
            return Status(ErrorKind::kIo, "an event for the proxy look-up", ::GetLastError());
        }
        DWORD error = api.get_proxy_for_url_ex(resolver.get(), url.c_str(), &options,
                                               reinterpret_cast<DWORD_PTR>(&call));
        if (error == ERROR_IO_PENDING) {
            // The callback always comes once the call is under way; our caller's wait bounds
            // how long anyone waits for it.
            if (::WaitForSingleObject(call.done.get(), INFINITE) != WAIT_OBJECT_0) {
                static_cast<void>(calls.back().release());  // the callback may still come
                return Status(ErrorKind::kIo, "waiting for the proxy look-up", ::GetLastError());
            }
            error = call.error;
        }
        // A script server that wants the user's logon gets it on the second try only, as
        // WinHTTP's documentation advises.
        if (error == ERROR_WINHTTP_LOGIN_FAILURE && !options.fAutoLogonIfChallenged) {
            options.fAutoLogonIfChallenged = TRUE;
            continue;
        }
        if (error != ERROR_SUCCESS) {
            return no_proxy_found(error);
        }
        WINHTTP_PROXY_RESULT result{};
        if (const DWORD got = api.get_proxy_result(resolver.get(), &result); got != ERROR_SUCCESS) {
            return Status(ErrorKind::kNetwork, "reading the proxy look-up's answer", got);
        }
        out.form = ProxyAnswer::Form::kScript;
        try {
            out.proxies = script_answer(result);
        } catch (...) {
            api.free_proxy_result(&result);
            throw;
        }
        api.free_proxy_result(&result);
        return Status();
    }
}

// The older look-up, on every system: the script's proxies, without its DIRECT.
Status ask_winhttp(const WinHttp& api, const std::wstring& url, WINHTTP_AUTOPROXY_OPTIONS options,
                   unsigned limit_ms, ProxyAnswer& out) {
    InternetHandle session(api.open(L"zrupdater", WINHTTP_ACCESS_TYPE_NO_PROXY,
                                    WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session) {
        return Status(ErrorKind::kNetwork, "opening a WinHTTP session", ::GetLastError());
    }
    // Bounds the script's download; the caller's wait bounds the rest (DHCP, DNS).
    const int limit = static_cast<int>(limit_ms);
    api.set_timeouts(session.get(), limit, limit, limit, limit);

    WINHTTP_PROXY_INFO info{};
    BOOL ok = api.get_proxy_for_url(session.get(), url.c_str(), &options, &info);
    DWORD error = ok ? 0 : ::GetLastError();
    if (!ok && error == ERROR_WINHTTP_LOGIN_FAILURE) {
        options.fAutoLogonIfChallenged = TRUE;
        ok = api.get_proxy_for_url(session.get(), url.c_str(), &options, &info);
        error = ok ? 0 : ::GetLastError();
    }
    if (!ok) {
        return no_proxy_found(error);
    }
    const bool named =
        info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && info.lpszProxy != nullptr;
    out.form = ProxyAnswer::Form::kList;
    out.proxies = take(info.lpszProxy);
    out.bypass = take(info.lpszProxyBypass);
    if (!named) {
        out.proxies.clear();
        out.bypass.clear();
    }
    return {};
}

}  // namespace

Status read_user_proxy_config(UserProxyConfig& out) {
    out = UserProxyConfig{};
    const WinHttp& api = winhttp();
    if (!api.ready()) {
        return not_loaded(api);
    }
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
    if (!api.get_ie_config(&config)) {
        return Status(ErrorKind::kIo, "reading the user's proxy configuration", ::GetLastError());
    }
    out.auto_detect = config.fAutoDetect != FALSE;
    out.config_script = take(config.lpszAutoConfigUrl);
    out.proxy = take(config.lpszProxy);
    out.bypass = take(config.lpszProxyBypass);
    return {};
}

namespace detail {

const std::uint32_t kLookUpTimedOut = ERROR_TIMEOUT;

Status ask_system_for_proxy(const std::string& url, const UserProxyConfig& config,
                            unsigned limit_ms, ProxyAnswer& out) {
    const WinHttp& api = winhttp();
    if (!api.ready()) {
        return not_loaded(api);
    }
    const std::wstring wide_url = win32::widen(url);
    const std::wstring script = win32::widen(config.config_script);
    const WINHTTP_AUTOPROXY_OPTIONS options = options_for(config.auto_detect, script);
    if (std::optional<Status> asked = ask_resolver(api, wide_url, options, limit_ms, out)) {
        return std::move(*asked);
    }
    return ask_winhttp(api, wide_url, options, limit_ms, out);
}

}  // namespace detail
}  // namespace zr::platform
