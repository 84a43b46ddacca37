#include "platform/tls_input.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "platform/tls_format.h"

namespace zr::platform {

namespace {

std::size_t two_bytes(std::span<const unsigned char> bytes, std::size_t at) {
    return (std::size_t{bytes[at]} << 8) | bytes[at + 1];
}

}  // namespace

TlsInput::TlsInput(std::size_t capacity) : buffer_(capacity) {}

void TlsInput::reserve(std::size_t capacity) {
    if (capacity > buffer_.size()) {
        buffer_.resize(capacity);
    }
}

std::span<char> TlsInput::space() {
    return std::span(buffer_).subspan(held_);
}

void TlsInput::received(std::size_t count) {
    held_ += std::min(count, buffer_.size() - held_);
}

std::span<char> TlsInput::ciphertext() {
    return std::span(buffer_).subspan(next_at_, held_ - next_at_);
}

void TlsInput::keep_unread(std::size_t unread) {
    const std::size_t size = held_ - next_at_;
    next_at_ = unread <= size ? held_ - unread : held_;
    plain_at_ = 0;
    plain_size_ = 0;
    compact();
}

bool TlsInput::decrypted(const char* plaintext, std::size_t size, std::size_t unread) {
    if (has_plaintext()) {
        return false;  // one decryption's plaintext at a time
    }
    if (size == 0) {
        keep_unread(unread);
        return true;
    }
    // Compared as addresses: a pointer the system hands back may lie anywhere.
    const auto base = reinterpret_cast<std::uintptr_t>(buffer_.data());
    const auto at = reinterpret_cast<std::uintptr_t>(plaintext);
    const std::size_t length = held_ - next_at_;
    if (unread > length || at < base + next_at_) {
        return false;
    }
    const std::size_t offset = at - base;
    const std::size_t end = held_ - unread;
    if (offset >= end || size > end - offset) {
        return false;
    }
    plain_at_ = offset;
    plain_size_ = size;
    next_at_ = end;
    return true;
}

std::size_t TlsInput::take(std::span<char> into) {
    const std::size_t n = std::min(plain_size_, into.size());
    if (n > 0) {
        std::memcpy(into.data(), buffer_.data() + plain_at_, n);
    }
    plain_at_ += n;
    plain_size_ -= n;
    if (plain_size_ == 0) {
        plain_at_ = 0;
        compact();
    }
    return n;
}

void TlsInput::compact() {
    if (next_at_ > 0) {
        std::memmove(buffer_.data(), buffer_.data() + next_at_, held_ - next_at_);
        held_ -= next_at_;
        next_at_ = 0;
    }
}

std::span<const unsigned char> TlsInput::held_ciphertext() const {
    return {reinterpret_cast<const unsigned char*>(buffer_.data()) + next_at_, held_ - next_at_};
}

bool TlsInput::looks_like_tls() const {
    const std::span<const unsigned char> bytes = held_ciphertext();
    const bool type_ok = bytes.size() <= tls::kRecordTypeOffset ||
                         (bytes[tls::kRecordTypeOffset] >= tls::kChangeCipherSpec &&
                          bytes[tls::kRecordTypeOffset] <= tls::kApplicationData);
    const bool major_ok = bytes.size() <= tls::kRecordVersionOffset ||
                          bytes[tls::kRecordVersionOffset] == tls::kMajorVersion;
    return type_ok && major_ok;
}

bool TlsInput::shows_old_version() const {
    const std::span<const unsigned char> bytes = held_ciphertext();
    std::size_t at = 0;
    while (bytes.size() - at >= tls::kRecordHeaderSize) {
        const std::span<const unsigned char> record = bytes.subspan(at);
        const std::size_t body = two_bytes(record, tls::kRecordLengthOffset);
        const std::span<const unsigned char> held_body = record.subspan(tls::kRecordHeaderSize);
        const std::uint8_t type = record[tls::kRecordTypeOffset];
        if (type == tls::kHandshake && held_body.size() >= tls::kHandshakeHeaderSize + 2 &&
            held_body[0] == tls::kServerHello) {
            return two_bytes(held_body, tls::kHandshakeHeaderSize) < tls::kTls12;
        }
        if (type == tls::kAlert && body == tls::kAlertSize && held_body.size() >= tls::kAlertSize) {
            return held_body[tls::kAlertDescriptionOffset] == tls::kAlertProtocolVersion;
        }
        if (body > held_body.size()) {
            return false;
        }
        at += tls::kRecordHeaderSize + body;
    }
    return false;
}

bool TlsInput::starts_with_alert_record(bool tls13) const {
    const std::span<const unsigned char> bytes = held_ciphertext();
    if (bytes.size() < tls::kRecordHeaderSize) {
        return false;
    }
    const std::uint8_t type = bytes[tls::kRecordTypeOffset];
    const std::size_t body = two_bytes(bytes, tls::kRecordLengthOffset);
    return type == tls::kAlert ||
           (tls13 && type == tls::kApplicationData &&
            body == tls::kAlertSize + tls::kInnerTypeSize + tls::kAeadTagSize);
}

}  // namespace zr::platform
