// The TLS backend's input buffer on its own: the regions it keeps while the system decrypts in
// place, against a plain model of the byte stream, and the record shapes it reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "platform/tls_format.h"
#include "platform/tls_input.h"

namespace zr::platform {
namespace {

std::string text_of(std::span<const char> bytes) {
    return std::string(bytes.data(), bytes.size());
}

void put(TlsInput& in, const std::string& bytes) {
    const std::span<char> space = in.space();
    ASSERT_LE(bytes.size(), space.size());
    std::copy(bytes.begin(), bytes.end(), space.begin());
    in.received(bytes.size());
}

std::string take_all(TlsInput& in, std::size_t piece) {
    std::string out;
    std::vector<char> into(piece);
    while (in.has_plaintext()) {
        const std::size_t n = in.take(into);
        EXPECT_GT(n, 0u);
        out.append(into.data(), n);
    }
    return out;
}

TEST(TlsInput, ReceivedBytesWaitAsCiphertextUpToTheCapacity) {
    TlsInput in(16);
    EXPECT_TRUE(in.no_ciphertext());
    EXPECT_EQ(in.space().size(), 16u);
    put(in, "\x17\x03\x03");
    EXPECT_EQ(text_of(in.ciphertext()), "\x17\x03\x03");
    EXPECT_EQ(in.space().size(), 13u);
    EXPECT_FALSE(in.full());
    // More than fits is not taken: the count comes from outside.
    in.received(100);
    EXPECT_TRUE(in.full());
    EXPECT_EQ(in.ciphertext().size(), 16u);
    EXPECT_TRUE(in.space().empty());
    // Growing keeps what is held; shrinking never happens.
    in.reserve(32);
    EXPECT_EQ(in.capacity(), 32u);
    EXPECT_EQ(text_of(in.ciphertext()).substr(0, 3), "\x17\x03\x03");
    EXPECT_EQ(in.space().size(), 16u);
    in.reserve(8);
    EXPECT_EQ(in.capacity(), 32u);
}

// A record decrypted in place: header, plaintext, trailer, then the start of the next record,
// which the system leaves unread.
TEST(TlsInput, PlaintextIsTakenThenTheNextRecordMovesToTheFront) {
    TlsInput in(32);
    put(in, "HEADRplaintextTRAILnext");
    const char* plain = in.ciphertext().data() + 5;
    ASSERT_TRUE(in.decrypted(plain, 9, 4));
    EXPECT_TRUE(in.has_plaintext());
    EXPECT_EQ(text_of(in.ciphertext()), "next");
    // Bytes that come meanwhile join the ciphertext behind the record.
    put(in, "-more");
    EXPECT_EQ(take_all(in, 2), "plaintext");
    EXPECT_EQ(text_of(in.ciphertext()), "next-more");
    EXPECT_EQ(in.space().size(), 32u - 9u);
    std::vector<char> into(4);
    EXPECT_EQ(in.take(into), 0u);
}

TEST(TlsInput, ADecryptionThatLiesOutsideTheCiphertextChangesNothing) {
    TlsInput in(32);
    put(in, "0123456789abcdef");
    const char* base = in.ciphertext().data();
    const char outside[4] = {};
    struct Case {
        const char* name;
        const char* plain;
        std::size_t size;
        std::size_t unread;
    };
    const Case cases[] = {
        {"into the unread bytes", base + 5, 8, 4},
        {"past the bytes held", base + 10, 7, 0},
        {"more unread than held", base + 1, 1, 17},
        {"starts where the unread bytes start", base + 12, 1, 4},
        {"another buffer", outside, 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(in.decrypted(c.plain, c.size, c.unread));
        EXPECT_FALSE(in.has_plaintext());
        EXPECT_EQ(text_of(in.ciphertext()), "0123456789abcdef");
    }
    // The largest that fits: all but the unread bytes.
    ASSERT_TRUE(in.decrypted(base, 12, 4));
    // One decryption's plaintext at a time.
    EXPECT_FALSE(in.decrypted(in.ciphertext().data(), 1, 0));
    EXPECT_EQ(take_all(in, 100), "0123456789ab");
    EXPECT_EQ(text_of(in.ciphertext()), "cdef");
}

TEST(TlsInput, WhatTheSystemLeavesUnreadIsAllThatStays) {
    struct Case {
        std::size_t unread;
        std::string kept;
    };
    const Case cases[] = {{0, ""}, {3, "789"}, {10, "0123456789"}, {11, ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.unread);
        TlsInput in(16);
        put(in, "0123456789");
        in.keep_unread(c.unread);
        EXPECT_EQ(text_of(in.ciphertext()), c.kept);
        EXPECT_EQ(in.no_ciphertext(), c.kept.empty());
        EXPECT_EQ(in.space().size(), 16 - c.kept.size());
    }
    // A record that decrypts to nothing (a ticket, an empty record) is the same.
    TlsInput in(16);
    put(in, "0123456789");
    ASSERT_TRUE(in.decrypted(nullptr, 0, 2));
    EXPECT_FALSE(in.has_plaintext());
    EXPECT_EQ(text_of(in.ciphertext()), "89");
}

// Any order of receiving, decrypting and taking hands out exactly the plaintext marked, in
// order, and keeps exactly the bytes not yet used, against a model that is a plain string.
TEST(TlsInput, AnyOrderOfCallsKeepsTheStreamWhole) {
    std::mt19937 random(20240611);
    auto below = [&](std::size_t n) {
        return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
    };
    TlsInput in(64);
    std::string cipher;    // the model's ciphertext
    std::string pending;   // the model's plaintext not yet taken
    std::string expected;  // all plaintext marked
    std::string taken;
    char next = 0;
    for (int step = 0; step < 20000; ++step) {
        switch (below(3)) {
            case 0: {
                const std::size_t n = below(in.space().size() + 1);
                std::string bytes;
                for (std::size_t i = 0; i < n; ++i) {
                    bytes += next++;
                }
                put(in, bytes);
                cipher += bytes;
                break;
            }
            case 1: {
                if (in.has_plaintext() || cipher.empty()) {
                    break;
                }
                const std::size_t unread = below(cipher.size() + 1);
                const std::size_t used = cipher.size() - unread;
                const std::size_t at = below(used + 1);
                const std::size_t size = below(used - at + 1);
                ASSERT_TRUE(in.decrypted(in.ciphertext().data() + at, size, unread));
                pending = cipher.substr(at, size);
                expected += pending;
                cipher = cipher.substr(used);
                break;
            }
            default: {
                std::vector<char> into(below(20) + 1);
                const std::size_t n = in.take(into);
                ASSERT_EQ(n, std::min(into.size(), pending.size()));
                taken.append(into.data(), n);
                pending.erase(0, n);
                break;
            }
        }
        ASSERT_EQ(in.has_plaintext(), !pending.empty()) << step;
        ASSERT_EQ(text_of(in.ciphertext()), cipher) << step;
        ASSERT_EQ(in.full(), in.space().empty());
        if (pending.empty()) {
            // Nothing dead in front: the space is all that the ciphertext leaves.
            ASSERT_EQ(in.space().size(), 64 - cipher.size()) << step;
        }
    }
    taken += take_all(in, 7);
    EXPECT_EQ(taken, expected);
    EXPECT_GT(expected.size(), 10000u);
}

std::string record(std::uint8_t type, std::uint16_t version, const std::string& body) {
    std::string r;
    r += static_cast<char>(type);
    r += static_cast<char>(version >> 8);
    r += static_cast<char>(version & 0xFF);
    r += static_cast<char>(body.size() >> 8);
    r += static_cast<char>(body.size() & 0xFF);
    return r + body;
}

std::string server_hello(std::uint16_t version) {
    std::string body = {static_cast<char>(tls::kServerHello), 0, 0, 38};
    body += static_cast<char>(version >> 8);
    body += static_cast<char>(version & 0xFF);
    return body + std::string(32, 'r') + std::string(4, '\0');
}

std::string alert(std::uint8_t description) {
    return record(tls::kAlert, tls::kTls12, std::string{'\x02', static_cast<char>(description)});
}

TEST(TlsInput, RecordShapesBeforeTheSystemSeesThem) {
    constexpr std::uint16_t kTls10 = 0x0301;
    constexpr std::uint16_t kTls11 = 0x0302;
    const std::string certificate = record(tls::kHandshake, tls::kTls12, "\x0b\x00\x00\x01x");
    struct Case {
        const char* name;
        std::string bytes;
        bool tls;
        bool old;
    };
    const Case cases[] = {
        {"nothing yet", "", true, false},
        {"one byte of a handshake", "\x16", true, false},
        {"an http answer", "HTTP/1.1 400 Bad Request\r\n", false, false},
        {"a type of no TLS", "\x18\x03\x03", false, false},
        {"major version 2", "\x16\x02\x00", false, false},
        {"a TLS 1.2 hello", record(tls::kHandshake, tls::kTls12, server_hello(tls::kTls12)), true,
         false},
        {"a TLS 1.0 hello", record(tls::kHandshake, kTls10, server_hello(kTls10)), true, true},
        {"a TLS 1.1 hello in a 1.0 record", record(tls::kHandshake, kTls10, server_hello(kTls11)),
         true, true},
        {"a hello cut before its version",
         record(tls::kHandshake, kTls10, server_hello(kTls10)).substr(0, 10), true, false},
        {"a protocol_version alert", alert(tls::kAlertProtocolVersion), true, true},
        {"a handshake_failure alert", alert(40), true, false},
        {"another message, then the alert", certificate + alert(tls::kAlertProtocolVersion), true,
         true},
        {"another message, then a 1.2 hello",
         certificate + record(tls::kHandshake, tls::kTls12, server_hello(tls::kTls12)), true,
         false},
        {"an alert cut short", alert(tls::kAlertProtocolVersion).substr(0, 6), true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TlsInput in(tls::kMaxRecord);
        put(in, c.bytes);
        EXPECT_EQ(in.looks_like_tls(), c.tls);
        EXPECT_EQ(in.shows_old_version(), c.old);
    }
}

TEST(TlsInput, AlertRecordsAreToldByTheirShape) {
    const std::string tls13_alert(2 + 1 + 16, 'x');
    struct Case {
        const char* name;
        std::string bytes;
        bool tls12;
        bool tls13;
    };
    const Case cases[] = {
        {"an alert", alert(0), true, true},
        {"an alert's header alone", alert(0).substr(0, 5), true, true},
        {"protected data of an alert's size",
         record(tls::kApplicationData, tls::kTls12, tls13_alert), false, true},
        {"protected data one byte longer",
         record(tls::kApplicationData, tls::kTls12, tls13_alert + "x"), false, false},
        {"a handshake of an alert's size", record(tls::kHandshake, tls::kTls12, tls13_alert), false,
         false},
        {"less than a header", alert(0).substr(0, 4), false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TlsInput in(tls::kMaxRecord);
        put(in, c.bytes);
        EXPECT_EQ(in.starts_with_alert_record(false), c.tls12);
        EXPECT_EQ(in.starts_with_alert_record(true), c.tls13);
    }
}

}  // namespace
}  // namespace zr::platform
