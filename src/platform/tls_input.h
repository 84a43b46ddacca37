// What a TLS connection has received from the server and not yet handed out, in one buffer of
// fixed capacity that the system's TLS decrypts in place (SChannel works so). Inside the TLS
// backends only; portable, so that its rules are tested on every target.
//
// The buffer holds, front to back: plaintext that a decryption left and that waits to be taken,
// then the ciphertext that came after it (the rest of the record stream, not yet decrypted).
// Bytes from the socket are appended behind the ciphertext. Once the plaintext is all taken, the
// ciphertext moves to the front, so that the space behind it is as large as it can be.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace zr::platform {

class TlsInput {
  public:
    explicit TlsInput(std::size_t capacity);

    // The capacity grows to at least this (a connection's largest record, twice, once the
    // handshake has told it); what is held stays.
    void reserve(std::size_t capacity);
    std::size_t capacity() const { return buffer_.size(); }

    // Where the next bytes from the socket go, and how many came; more than fits is not taken.
    std::span<char> space();
    void received(std::size_t count);
    // No space is left: the ciphertext held is one record longer than the buffer.
    bool full() const { return held_ == buffer_.size(); }

    // The ciphertext that waits to be decrypted, for the system to work on in place.
    std::span<char> ciphertext();
    bool no_ciphertext() const { return next_at_ == held_; }

    // The system used the ciphertext but its last `unread` bytes (SChannel's SECBUFFER_EXTRA),
    // which become the whole of it; plaintext that waited goes too. More than is held keeps
    // nothing.
    void keep_unread(std::size_t unread);
    // After an in-place decryption of ciphertext(): the plaintext that the system points at and
    // its last `unread` bytes, which it did not decrypt. False, and nothing changed, unless the
    // plaintext lies inside the ciphertext and before those bytes; no plaintext is keep_unread.
    bool decrypted(const char* plaintext, std::size_t size, std::size_t unread);

    bool has_plaintext() const { return plain_size_ > 0; }
    // Copies out up to into.size() bytes of waiting plaintext; the count.
    std::size_t take(std::span<char> into);

    // The record shapes that the backend looks at in the ciphertext before the system does.
    // Whether what has come so far begins as TLS records do (a content type of TLS, major
    // version 3): a server that answers the hello in plain text never will.
    bool looks_like_tls() const;
    // Whether the records held show the server below TLS 1.2: a ServerHello of an older
    // version, or a protocol_version alert, before any other answer.
    bool shows_old_version() const;
    // Whether the first record held can carry nothing but an alert: one of the alert type, or
    // (tls13) a record of protected content whose body is one alert, its inner type and a tag.
    bool starts_with_alert_record(bool tls13) const;

  private:
    std::span<const unsigned char> held_ciphertext() const;
    void compact();

    // Invariant: plain_at_ + plain_size_ <= next_at_ <= held_ <= buffer_.size(), and without
    // plaintext plain_at_ == plain_size_ == next_at_ == 0.
    std::vector<char> buffer_;
    std::size_t plain_at_ = 0;
    std::size_t plain_size_ = 0;
    std::size_t next_at_ = 0;  // the ciphertext's start
    std::size_t held_ = 0;     // the ciphertext's end
};

}  // namespace zr::platform
