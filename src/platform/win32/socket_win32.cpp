#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>
#include <cstring>

#include "platform/fault.h"
#include "platform/socket.h"
#include "platform/win32/unique_handle.h"
#include "platform/win32/wide.h"

namespace zr::platform {

namespace {

using Clock = std::chrono::steady_clock;

Status os_failure(const char* what, int code) {
    return Status(ErrorKind::kNetwork, what, static_cast<std::uint32_t>(code));
}

// Winsock is started once for the process and stays up until it ends.
bool winsock_ready() {
    static const bool ready = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return ready;
}

// A connect that fails shows in the exception set; anything else there (an out-of-band byte)
// is nothing a receive could take, so that set is asked for only while connecting.
enum class Want : std::uint8_t { kConnect, kRead, kWrite };

// Waits for the socket in 10 ms steps; kNetwork at the deadline, kCancelled on stop.
Status wait_for(SOCKET s, Want want, Clock::time_point deadline, const std::atomic<bool>& stop) {
    for (;;) {
        if (stop.load(std::memory_order_relaxed)) {
            return Status(ErrorKind::kCancelled, "stopped");
        }
        fd_set set;
        FD_ZERO(&set);
        FD_SET(s, &set);
        fd_set failed;
        FD_ZERO(&failed);
        FD_SET(s, &failed);
        timeval step{0, kWaitStepMs * 1000};
        int r = 0;
        switch (want) {
            case Want::kConnect:
                r = ::select(0, nullptr, &set, &failed, &step);
                break;
            case Want::kRead:
                r = ::select(0, &set, nullptr, nullptr, &step);
                break;
            case Want::kWrite:
                r = ::select(0, nullptr, &set, nullptr, &step);
                break;
        }
        if (r == SOCKET_ERROR) {
            return os_failure("select", ::WSAGetLastError());
        }
        if (r > 0) {
            return {};  // ready or failed: the next call tells which
        }
        if (Clock::now() >= deadline) {
            return Status(ErrorKind::kNetwork, "timed out", WSAETIMEDOUT);
        }
    }
}

Clock::time_point after(int timeout_ms) {
    return Clock::now() + std::chrono::milliseconds(timeout_ms);
}

}  // namespace

struct Socket::Impl {
    win32::SocketHandle socket;
    bool drained = false;  // the last receive emptied the socket's buffer
};

Status resolve(const std::string& host, std::uint16_t port, Address& out) {
    if (fault::hit()) {
        return Status(ErrorKind::kNetwork, "resolve " + host + ": injected", WSAHOST_NOT_FOUND);
    }
    if (!winsock_ready()) {
        return os_failure("WSAStartup", WSASYSNOTREADY);
    }
    ADDRINFOW hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    ADDRINFOW* list = nullptr;
    const std::wstring name = win32::widen(host);
    const std::wstring service = std::to_wstring(port);
    if (::GetAddrInfoW(name.c_str(), service.c_str(), &hints, &list) != 0 || list == nullptr) {
        return Status(ErrorKind::kNetwork, "resolve " + host,
                      static_cast<std::uint32_t>(::WSAGetLastError()));
    }
    const bool fits = list->ai_addrlen <= out.raw.size();
    if (fits) {
        std::memcpy(out.raw.data(), list->ai_addr, list->ai_addrlen);
        out.length = static_cast<std::uint32_t>(list->ai_addrlen);
    }
    ::FreeAddrInfoW(list);
    if (!fits) {
        return Status(ErrorKind::kNetwork, "resolve " + host + ": address too long");
    }
    return {};
}

Socket::Socket() = default;
Socket::~Socket() = default;
Socket::Socket(Socket&&) noexcept = default;
Socket& Socket::operator=(Socket&&) noexcept = default;

void Socket::close() {
    impl_.reset();
}

Status Socket::connect(const Address& peer, int timeout_ms, const std::atomic<bool>& stop) {
    close();
    if (fault::hit()) {
        return os_failure("socket: injected", WSAENOBUFS);
    }
    if (!winsock_ready()) {
        return os_failure("WSAStartup", WSASYSNOTREADY);
    }
    const auto* sa = reinterpret_cast<const sockaddr*>(peer.raw.data());
    win32::SocketHandle s(::WSASocketW(sa->sa_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                       WSA_FLAG_NO_HANDLE_INHERIT));
    if (!s) {
        return os_failure("socket", ::WSAGetLastError());
    }
    u_long non_blocking = 1;
    if (::ioctlsocket(s.get(), FIONBIO, &non_blocking) != 0) {
        return os_failure("ioctlsocket", ::WSAGetLastError());
    }
    if (::connect(s.get(), sa, static_cast<int>(peer.length)) != 0) {
        const int code = ::WSAGetLastError();
        if (code != WSAEWOULDBLOCK) {
            return os_failure("connect", code);
        }
        Status waited = wait_for(s.get(), Want::kConnect, after(timeout_ms), stop);
        if (!waited.ok()) {
            return waited;
        }
        int error = 0;
        int len = sizeof error;
        ::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &len);
        if (error != 0) {
            return os_failure("connect", error);
        }
    }
    BOOL one = TRUE;
    ::setsockopt(s.get(), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one),
                 sizeof one);
    impl_ = std::make_unique<Impl>();
    impl_->socket = std::move(s);
    return {};
}

Status Socket::send_all(std::span<const char> data, int timeout_ms, const std::atomic<bool>& stop) {
    if (!impl_) {
        return os_failure("send: not connected", WSAENOTCONN);
    }
    const SOCKET s = impl_->socket.get();
    while (!data.empty()) {
        if (fault::hit()) {
            return os_failure("send: injected", WSAECONNRESET);
        }
        const int ask = data.size() > (1u << 30) ? (1 << 30) : static_cast<int>(data.size());
        const int n = ::send(s, data.data(), ask, 0);
        if (n > 0) {
            data = data.subspan(static_cast<std::size_t>(n));
            continue;
        }
        const int code = ::WSAGetLastError();
        if (n == SOCKET_ERROR && code == WSAEWOULDBLOCK) {
            Status waited = wait_for(s, Want::kWrite, after(timeout_ms), stop);
            if (!waited.ok()) {
                return waited;
            }
            continue;
        }
        return os_failure("send", code);
    }
    return {};
}

Status Socket::receive(std::span<char> into, std::size_t& got, int timeout_ms,
                       const std::atomic<bool>& stop) {
    got = 0;
    if (!impl_) {
        return os_failure("recv: not connected", WSAENOTCONN);
    }
    const SOCKET s = impl_->socket.get();
    const int ask = into.size() > (1u << 30) ? (1 << 30) : static_cast<int>(into.size());
    // One deadline for the whole call: a wake-up that brings nothing must not start the
    // silence anew.
    const auto deadline = after(timeout_ms);
    for (;;) {
        // After a short receive the buffer is empty: wait first rather than make a call that
        // can only fail (each one is a kernel round trip). After a full one, data is likely
        // there and the wait would be wasted.
        if (impl_->drained) {
            Status waited = wait_for(s, Want::kRead, deadline, stop);
            if (!waited.ok()) {
                return waited;
            }
            impl_->drained = false;
        }
        if (fault::hit()) {
            return os_failure("recv: injected", WSAECONNRESET);
        }
        const int n = ::recv(s, into.data(), ask, 0);
        if (n >= 0) {
            got = static_cast<std::size_t>(n);
            impl_->drained = n < ask;
            return {};
        }
        const int code = ::WSAGetLastError();
        if (code != WSAEWOULDBLOCK) {
            return os_failure("recv", code);
        }
        impl_->drained = true;
    }
}

}  // namespace zr::platform
