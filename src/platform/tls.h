// TLS client connections for the download service, over a Socket that is already connected (to
// the server, or through a proxy's CONNECT tunnel). The system's TLS does the protocol (SChannel
// on Windows, OpenSSL in the native builds); the server's certificate is always checked by us
// once the handshake is done: chain to a trusted root, the host's name, dates, server-auth usage,
// and the build's public-key pins. TLS 1.2 or newer only.
//
// The stream keeps the Socket's rules: every wait is cut into 10 ms steps that look at the stop
// flag; receive gives got == 0 only for a clean end (the server's close_notify). A connection
// that ends without close_notify is a failure (kTruncated): the bytes before it may be cut short.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base64.h"
#include "platform/error.h"
#include "platform/socket.h"

namespace zr::platform {

// Which check or step failed: a failed call's Status says "tls HOST: " and its text, for the
// log. Certificate, version and pin refusals come as kProtocol Statuses (trying again cannot
// help); time-outs, drops, alerts and OS failures as kNetwork; a stop as kCancelled.
enum class TlsFailure : std::uint8_t {
    kNone,
    kOs,               // the socket or the system's TLS failed; the Status has the OS code
    kTimeout,          // the handshake did not finish in its time, or a wait passed in silence
    kCancelled,        // stopped on request
    kHandshake,        // the server broke off the handshake
    kProtocol,         // the server sent an alert or a bad record
    kProtocolVersion,  // the server offers nothing at TLS 1.2 or newer
    kUntrustedChain,   // no chain to a root the system trusts (unknown root, bad signature)
    kNameMismatch,     // the certificate is not for this host
    kExpired,          // a certificate of the chain is outside its dates
    kUsage,            // the certificate is not for server authentication
    kPin,              // no key of the chain is one of the pinned keys
    kTruncated,        // the connection ended without close_notify
};

const char* to_string(TlsFailure failure);

// SHA-256 of a certificate's SubjectPublicKeyInfo (DER), as HPKP and curl's --pinnedpubkey take
// it in base64.
using SpkiPin = std::array<std::uint8_t, 32>;

// One pin: 43 base64 characters and '=' (32 bytes, so the last character carries 2 zero bits).
constexpr bool valid_pin(std::string_view pin) {
    SpkiPin raw{};
    return base64_decode(pin, raw);
}

// A build's pin list: empty (no pins), or pins separated by ';'. No empty entries, no spaces.
constexpr bool valid_pin_list(std::string_view list) {
    if (list.empty()) {
        return true;
    }
    for (;;) {
        const std::size_t end = list.find(';');
        if (!valid_pin(list.substr(0, end))) {
            return false;
        }
        if (end == std::string_view::npos) {
            return true;
        }
        list.remove_prefix(end + 1);
    }
}

// The pins of a valid list; false (and out empty) for one that valid_pin_list refuses.
bool parse_pins(std::string_view list, std::vector<SpkiPin>& out);

// One TLS connection; used by one thread at a time (the connection's worker), which it never
// leaves for longer than a 10 ms step without looking at the stop flag, except for Windows'
// fetch of a missing certificate, which is bounded by what is left of the handshake's time.
class TlsStream {
  public:
    TlsStream();
    ~TlsStream();
    TlsStream(TlsStream&&) noexcept;
    TlsStream& operator=(TlsStream&&) noexcept;
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;

    // Takes the connected socket (to the server, or a proxy's tunnel after CONNECT), runs the
    // handshake for host (the URL's host: a name, or an address without brackets) and checks
    // the server's certificate; with pins, one key of the verified chain must be among them.
    // timeout_ms bounds the whole handshake, however the server paces it. On failure the
    // socket is closed and the Status says why; no byte from the server is ever handed out
    // before the checks have passed.
    Status start(Socket socket, const std::string& host, std::span<const SpkiPin> pins,
                 int timeout_ms, const std::atomic<bool>& stop);

    // As Socket::send_all, encrypted. Any failure closes the connection.
    Status send_all(std::span<const char> data, int timeout_ms, const std::atomic<bool>& stop);
    // As Socket::receive, decrypted: got > 0 bytes, got == 0 after the server's close_notify,
    // kNetwork after timeout_ms of silence or when the connection ends without close_notify
    // (kTruncated), kCancelled on stop. Any failure closes the connection.
    Status receive(std::span<char> into, std::size_t& got, int timeout_ms,
                   const std::atomic<bool>& stop);
    // Drops the connection (no close_notify: we only close when done with it or after a
    // failure, when the server's view no longer matters).
    void close();

    bool connected() const;
    // "TLS 1.2" or "TLS 1.3" once started, for the log; "" before.
    const char* protocol() const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace zr::platform
