// Inside the TLS backends only: how their socket calls wait, and how a failure becomes a Status.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <span>
#include <string>

#include "platform/error.h"
#include "platform/socket.h"
#include "platform/tls.h"

namespace zr::platform::tls_detail {

using Clock = std::chrono::steady_clock;

// The Status kind of each failure: refusals are final, the rest may pass on a new connection.
inline ErrorKind kind_of(TlsFailure why) {
    switch (why) {
        case TlsFailure::kCancelled:
            return ErrorKind::kCancelled;
        case TlsFailure::kProtocolVersion:
        case TlsFailure::kUntrustedChain:
        case TlsFailure::kNameMismatch:
        case TlsFailure::kExpired:
        case TlsFailure::kUsage:
        case TlsFailure::kPin:
            return ErrorKind::kProtocol;
        default:
            return ErrorKind::kNetwork;
    }
}

// The name that SNI carries and the certificate must hold: a fully qualified name's trailing dot
// goes, since certificates never carry it ("update.example.com." is update.example.com).
inline std::string certificate_name(const std::string& host) {
    if (host.size() > 1 && host.back() == '.' && host[host.size() - 2] != '.') {
        return host.substr(0, host.size() - 1);
    }
    return host;
}

// "tls HOST: reason (detail)".
inline Status failed(TlsFailure why, const std::string& host, const std::string& detail,
                     std::uint32_t os_code = 0) {
    std::string text = "tls " + host + ": " + to_string(why);
    if (!detail.empty()) {
        text += " (" + detail + ")";
    }
    return Status(kind_of(why), text, os_code);
}

// The wait rules of one TLS call. A data call gives each socket wait its own timeout_ms; the
// handshake has one deadline for all its waits, so that a server that trickles bytes cannot
// hold it open.
struct Waits {
    const std::atomic<bool>* stop = nullptr;
    int timeout_ms = 0;
    std::optional<Clock::time_point> deadline;
    TlsFailure why = TlsFailure::kNone;  // of the last failed wait
    Status error;                        // the socket's own failure

    void reset(int timeout, const std::atomic<bool>& flag,
               std::optional<Clock::time_point> until = std::nullopt) {
        stop = &flag;
        timeout_ms = timeout;
        deadline = until;
        why = TlsFailure::kNone;
        error = Status();
    }

    // The time the next wait may take, or false when the deadline has passed.
    bool next_wait(int& wait) {
        wait = timeout_ms;
        if (deadline) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            if (left <= 0) {
                why = TlsFailure::kTimeout;
                error = Status(ErrorKind::kNetwork, "timed out");
                return false;
            }
            wait = static_cast<int>(std::min<long long>(wait, left));
        }
        return true;
    }

    bool note(const Status& transferred, Clock::time_point started, int wait) {
        if (transferred.ok()) {
            return true;
        }
        error = transferred;
        if (transferred.kind() == ErrorKind::kCancelled) {
            why = TlsFailure::kCancelled;
        } else if (transferred.kind() == ErrorKind::kNetwork &&
                   Clock::now() - started >= std::chrono::milliseconds(wait)) {
            why = TlsFailure::kTimeout;
        } else {
            why = TlsFailure::kOs;
        }
        return false;
    }

    bool receive(Socket& socket, std::span<char> into, std::size_t& got) {
        got = 0;
        int wait = 0;
        if (!next_wait(wait)) {
            return false;
        }
        const auto started = Clock::now();
        return note(socket.receive(into, got, wait, *stop), started, wait);
    }

    bool send_all(Socket& socket, std::span<const char> data) {
        int wait = 0;
        if (!next_wait(wait)) {
            return false;
        }
        const auto started = Clock::now();
        return note(socket.send_all(data, wait, *stop), started, wait);
    }

    // The failed wait as a Status for host.
    Status failure(const std::string& host) const {
        return failed(why, host, error.error().detail, error.error().os_code);
    }
};

}  // namespace zr::platform::tls_detail
