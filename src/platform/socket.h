// TCP client sockets for the download service. Every wait (connect, send, receive) is cut into
// 10 ms steps that look at a stop flag, so that a tear-down ends a connection within about 10 ms.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "platform/error.h"

namespace zr::platform {

inline constexpr int kWaitStepMs = 10;

// One resolved peer: the first address that the lookup gives, with its port.
struct Address {
    std::array<std::byte, 128> raw{};  // a sockaddr of the backend
    std::uint32_t length = 0;
};

// Dotted addresses are taken as they are; a name goes through the system's resolver.
Status resolve(const std::string& host, std::uint16_t port, Address& out);

class Socket {
  public:
    Socket();
    ~Socket();
    Socket(Socket&&) noexcept;
    Socket& operator=(Socket&&) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    Status connect(const Address& peer, int timeout_ms, const std::atomic<bool>& stop);
    // All of data, or an error; timeout_ms bounds each wait for the socket to take more.
    Status send_all(std::span<const char> data, int timeout_ms, const std::atomic<bool>& stop);
    // Waits until some bytes arrive (got > 0), the peer closes (got == 0), timeout_ms pass in
    // silence (kNetwork) or stop is set (kCancelled).
    Status receive(std::span<char> into, std::size_t& got, int timeout_ms,
                   const std::atomic<bool>& stop);
    void close();

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace zr::platform
