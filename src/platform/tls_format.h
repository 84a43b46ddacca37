// The TLS record layer's bytes as this program reads them before and beside the system's TLS:
// record header, content types, versions, the handshake and alert codes we look for, and the
// sizes that bound a record. Private to the TLS backends and their input buffer (tls_input.h).
#pragma once

#include <cstddef>
#include <cstdint>

namespace zr::platform::tls {

// A record: content type (1 byte), protocol version (2, big-endian), body length (2), body.
inline constexpr std::size_t kRecordHeaderSize = 5;
inline constexpr std::size_t kRecordTypeOffset = 0;
inline constexpr std::size_t kRecordVersionOffset = 1;
inline constexpr std::size_t kRecordLengthOffset = 3;

// The most plaintext one record carries, and the most a cipher may add to it.
inline constexpr std::size_t kMaxPlaintext = 16384;
inline constexpr std::size_t kMaxExpansion = 2048;
inline constexpr std::size_t kMaxRecord = kRecordHeaderSize + kMaxPlaintext + kMaxExpansion;

// Content types.
inline constexpr std::uint8_t kChangeCipherSpec = 20;
inline constexpr std::uint8_t kAlert = 21;
inline constexpr std::uint8_t kHandshake = 22;
inline constexpr std::uint8_t kApplicationData = 23;  // also TLS 1.3's encrypted handshake

// Versions: every SSL 3 and TLS version has major version 3; TLS 1.2 is 3.3 (TLS 1.3 says 3.3 in
// its records too).
inline constexpr std::uint8_t kMajorVersion = 3;
inline constexpr std::uint16_t kTls12 = 0x0303;

// A handshake message: type (1 byte), length (3), then for a ServerHello its version (2).
inline constexpr std::size_t kHandshakeHeaderSize = 4;
inline constexpr std::uint8_t kServerHello = 2;

// An alert: level (1 byte) and description (1).
inline constexpr std::size_t kAlertSize = 2;
inline constexpr std::size_t kAlertDescriptionOffset = 1;
inline constexpr std::uint8_t kAlertProtocolVersion = 70;

// A TLS 1.3 record's body: the inner plaintext, its real content type (1 byte), and the AEAD
// tag: 16 bytes in every suite that SChannel speaks (AES-GCM, ChaCha20-Poly1305).
inline constexpr std::size_t kInnerTypeSize = 1;
inline constexpr std::size_t kAeadTagSize = 16;

}  // namespace zr::platform::tls
