#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/fault.h"
#include "platform/socket.h"

namespace zr::platform {

namespace {

using Clock = std::chrono::steady_clock;

Status os_failure(const char* what, int code) {
    return Status(ErrorKind::kNetwork, what, code);
}

Clock::time_point after(int timeout_ms) {
    return Clock::now() + std::chrono::milliseconds(timeout_ms);
}

// Waits for the events in 10 ms steps; kNetwork at the deadline, kCancelled on stop. Urgent
// data (POLLPRI) is never asked for: a receive could not take it.
Status wait_for(int fd, short events, Clock::time_point deadline, const std::atomic<bool>& stop) {
    for (;;) {
        if (stop.load(std::memory_order_relaxed)) {
            return Status(ErrorKind::kCancelled, "stopped");
        }
        pollfd p{fd, events, 0};
        const int r = ::poll(&p, 1, kWaitStepMs);
        if (r > 0) {
            return {};
        }
        if (r < 0 && errno != EINTR) {
            return os_failure("poll", errno);
        }
        if (Clock::now() >= deadline) {
            return Status(ErrorKind::kNetwork, "timed out");
        }
    }
}

}  // namespace

struct Socket::Impl {
    int fd = -1;
    bool drained = false;  // the last receive emptied the socket's buffer
    ~Impl() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

Status resolve(const std::string& host, std::uint16_t port, Address& out) {
    if (fault::hit()) {
        return Status(ErrorKind::kNetwork, "resolve " + host + ": injected");
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    const int r = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    if (r != 0 || list == nullptr) {
        return Status(ErrorKind::kNetwork, "resolve " + host, static_cast<std::uint32_t>(r));
    }
    if (list->ai_addrlen > out.raw.size()) {
        ::freeaddrinfo(list);
        return Status(ErrorKind::kNetwork, "resolve " + host + ": address too long");
    }
    std::memcpy(out.raw.data(), list->ai_addr, list->ai_addrlen);
    out.length = static_cast<std::uint32_t>(list->ai_addrlen);
    ::freeaddrinfo(list);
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
        return os_failure("socket: injected", ENOBUFS);
    }
    const auto* sa = reinterpret_cast<const sockaddr*>(peer.raw.data());
    const int fd = ::socket(sa->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return os_failure("socket", errno);
    }
    impl_ = std::make_unique<Impl>();
    impl_->fd = fd;
    if (::connect(fd, sa, peer.length) != 0) {
        if (errno != EINPROGRESS) {
            const int code = errno;
            close();
            return os_failure("connect", code);
        }
        Status waited = wait_for(fd, POLLOUT, after(timeout_ms), stop);
        if (!waited.ok()) {
            close();
            return waited;
        }
        int error = 0;
        socklen_t len = sizeof error;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
        if (error != 0) {
            close();
            return os_failure("connect", error);
        }
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return {};
}

Status Socket::send_all(std::span<const char> data, int timeout_ms, const std::atomic<bool>& stop) {
    if (!impl_) {
        return os_failure("send: not connected", ENOTCONN);
    }
    while (!data.empty()) {
        if (fault::hit()) {
            return os_failure("send: injected", EPIPE);
        }
        const ssize_t n = ::send(impl_->fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n > 0) {
            data = data.subspan(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            Status waited = wait_for(impl_->fd, POLLOUT, after(timeout_ms), stop);
            if (!waited.ok()) {
                return waited;
            }
            continue;
        }
        return os_failure("send", errno);
    }
    return {};
}

Status Socket::receive(std::span<char> into, std::size_t& got, int timeout_ms,
                       const std::atomic<bool>& stop) {
    got = 0;
    if (!impl_) {
        return os_failure("recv: not connected", ENOTCONN);
    }
    // One deadline for the whole call: a wake-up that brings nothing must not start the
    // silence anew.
    const auto deadline = after(timeout_ms);
    for (;;) {
        // After a short receive the buffer is empty: wait first rather than make a call that
        // can only fail. After a full one, data is likely there and the wait would be wasted.
        if (impl_->drained) {
            Status waited = wait_for(impl_->fd, POLLIN, deadline, stop);
            if (!waited.ok()) {
                return waited;
            }
            impl_->drained = false;
        }
        if (fault::hit()) {
            return os_failure("recv: injected", ECONNRESET);
        }
        const ssize_t n = ::recv(impl_->fd, into.data(), into.size(), 0);
        if (n >= 0) {
            got = static_cast<std::size_t>(n);
            impl_->drained = got < into.size();
            return {};
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return os_failure("recv", errno);
        }
        impl_->drained = true;
    }
}

}  // namespace zr::platform
