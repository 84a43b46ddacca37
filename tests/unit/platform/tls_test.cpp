// The TLS seam against real servers on loopback: nginx with certificates made for this run by
// openssl, and a scripted server of tests/tls/tls_servers.py for the faults. Runs natively (on
// OpenSSL) and under Wine (on SChannel); tls_servers.py starts the servers and says where they
// are in the environment.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../../tls/tls_env.h"
#include "platform/fault.h"
#include "platform/socket.h"
#include "platform/tls.h"

namespace zr::platform {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* kHost = test::kTlsHost;
using test::env;
using test::port_of;
constexpr char kOtherHost[] = "zr-other.test";

SpkiPin pin_of(const std::string& key) {
    std::vector<SpkiPin> pins;
    EXPECT_TRUE(parse_pins(env("ZR_TLS_PIN_" + key), pins)) << key;
    return pins.empty() ? SpkiPin{} : pins.front();
}

// Under Wine the test names resolve through the hosts file of the test's namespace; natively
// the name only goes to the certificate check.
Address address_of(const std::string& host, std::uint16_t port) {
    Address address;
    const std::string name = env("ZR_TLS_RESOLVE") == "1" ? host : "127.0.0.1";
    const Status resolved = resolve(name, port, address);
    EXPECT_TRUE(resolved.ok()) << resolved.message();
    return address;
}

// As the download service opens a connection: the socket's connection, then the handshake
// over it.
Status open_at(TlsStream& tls, const Address& address, const std::string& host,
               std::span<const SpkiPin> pins = {}, int timeout_ms = 10000,
               const std::atomic<bool>* stop = nullptr) {
    static const std::atomic<bool> never{false};
    const std::atomic<bool>& flag = stop != nullptr ? *stop : never;
    Socket socket;
    if (Status connected = socket.connect(address, 5000, flag); !connected.ok()) {
        return connected;
    }
    return tls.start(std::move(socket), host, pins, timeout_ms, flag);
}

Status open(TlsStream& tls, const std::string& server, const std::string& host,
            std::span<const SpkiPin> pins = {}, int timeout_ms = 10000,
            const std::atomic<bool>* stop = nullptr) {
    return open_at(tls, address_of(host, port_of(server)), host, pins, timeout_ms, stop);
}

// What the service logs of a failed TLS call is its Status: "tls HOST: " and the reason's text,
// then the detail. kNone stands for success.
testing::AssertionResult ended_for(const Status& ended, const std::string& host, TlsFailure why) {
    if (why == TlsFailure::kNone) {
        if (ended.ok()) {
            return testing::AssertionSuccess();
        }
        return testing::AssertionFailure() << "failed: " << ended.message();
    }
    const std::string reason = "tls " + host + ": " + to_string(why);
    const std::string& detail = ended.error().detail;
    if (!ended.ok() && detail.starts_with(reason) &&
        (detail.size() == reason.size() || detail.compare(reason.size(), 2, " (") == 0)) {
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << "\"" << reason << "\" expected, got " << ended.message();
}

// Requests in nginx's access log of one server: a refused server must never see one.
int logged_requests(const std::string& server) {
    std::string path = env("ZR_TLS_LOGS") + "/" + server + ".log";
#ifdef _WIN32
    for (char& c : path) {
        c = c == '/' ? '\\' : c;
    }
    path = "Z:" + path;
#endif
    std::ifstream log(path);
    int lines = 0;
    for (std::string line; std::getline(log, line);) {
        ++lines;
    }
    return lines;
}

char pattern_at(std::size_t i) {
    return static_cast<char>((i * 131 + (i >> 13)) & 0xFF);
}

struct Reply {
    Status status;
    std::string bytes;
};

// Receives until the end, in reads of read_size bytes: the bytes and how it ended.
Reply receive_all(TlsStream& tls, std::size_t read_size) {
    static const std::atomic<bool> never{false};
    Reply reply;
    std::vector<char> buffer(read_size);
    for (;;) {
        std::size_t got = 0;
        reply.status = tls.receive(buffer, got, 5000, never);
        if (!reply.status.ok() || got == 0) {
            return reply;
        }
        reply.bytes.append(buffer.data(), got);
    }
}

Status send_get(TlsStream& tls, const std::string& target) {
    static const std::atomic<bool> never{false};
    const std::string request =
        "GET " + target + " HTTP/1.1\r\nHost: " + kHost + "\r\nConnection: close\r\n\r\n";
    return tls.send_all(request, 5000, never);
}

TEST(TlsPins, ListsAreCheckedAndDecoded) {
    const std::string zeros(43, 'A');
    const std::string last_bits = std::string(42, 'A') + "B=";  // bits past the 32 bytes
    struct Case {
        std::string list;
        bool valid;
        std::size_t count;
    };
    const Case cases[] = {
        {"", true, 0},
        {zeros + "=", true, 1},
        {zeros + "=;" + std::string(42, '/') + "8=", true, 2},
        {zeros + "=;", false, 0},
        {";" + zeros + "=", false, 0},
        {zeros, false, 0},
        {zeros + "==", false, 0},
        {std::string(42, 'A') + "=", false, 0},
        {zeros.substr(1) + "*=", false, 0},
        {last_bits, false, 0},
        {zeros + "= ", false, 0},
        {" " + zeros + "=", false, 0},
    };
    for (const Case& c : cases) {
        std::vector<SpkiPin> pins{SpkiPin{}};
        EXPECT_EQ(valid_pin_list(c.list), c.valid) << c.list;
        EXPECT_EQ(parse_pins(c.list, pins), c.valid) << c.list;
        EXPECT_EQ(pins.size(), c.count) << c.list;
    }
    static_assert(valid_pin_list("47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU="));
    static_assert(!valid_pin_list("47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU"));

    // SHA-256 of nothing, as base64 and as bytes.
    std::vector<SpkiPin> pins;
    ASSERT_TRUE(parse_pins("47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=", pins));
    const SpkiPin empty_hash = {0xe3, 0xb0, 0xc4, 0x42, 0x98, 0xfc, 0x1c, 0x14, 0x9a, 0xfb, 0xf4,
                                0xc8, 0x99, 0x6f, 0xb9, 0x24, 0x27, 0xae, 0x41, 0xe4, 0x64, 0x9b,
                                0x93, 0x4c, 0xa4, 0x95, 0x99, 0x1b, 0x78, 0x52, 0xb8, 0x55};
    EXPECT_EQ(pins.at(0), empty_hash);
    ASSERT_TRUE(parse_pins(zeros + "=;" + std::string(42, '/') + "8=", pins));
    EXPECT_EQ(pins.at(0), SpkiPin{});
    SpkiPin ones;
    ones.fill(0xFF);
    EXPECT_EQ(pins.at(1), ones);
}

TEST(TlsStream, GetsAWholeFileFromNginx) {
    const std::size_t size =
        std::stoul(env("ZR_TLS_FILE_SIZE").empty() ? "0" : env("ZR_TLS_FILE_SIZE"));
    ASSERT_GT(size, 0u);
    std::string expected(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        expected[i] = pattern_at(i);
    }
    const int before = logged_requests("good");
    // Reads smaller than a record, a record's size, and larger than several.
    for (const std::size_t read_size :
         {std::size_t{1000}, std::size_t{16384}, std::size_t{65536}}) {
        TlsStream tls;
        const Status started = open(tls, "GOOD", kHost);
        ASSERT_TRUE(started.ok()) << started.message();
        EXPECT_TRUE(std::string(tls.protocol()) == "TLS 1.2" ||
                    std::string(tls.protocol()) == "TLS 1.3")
            << tls.protocol();
        ASSERT_TRUE(send_get(tls, "/file").ok());
        const Reply reply = receive_all(tls, read_size);
        // nginx ends a Connection: close answer with close_notify.
        EXPECT_TRUE(reply.status.ok()) << reply.status.message();
        const std::size_t head = reply.bytes.find("\r\n\r\n");
        ASSERT_NE(head, std::string::npos);
        EXPECT_EQ(reply.bytes.substr(0, 15), "HTTP/1.1 200 OK");
        EXPECT_NE(reply.bytes.find("Content-Length: " + std::to_string(size)), std::string::npos);
        EXPECT_TRUE(reply.bytes.substr(head + 4) == expected) << "read size " << read_size;
    }
    EXPECT_EQ(logged_requests("good"), before + 3);
}

TEST(TlsStream, TakesATls12OnlyServer) {
    TlsStream tls;
    const Status started = open(tls, "TLS12", kHost);
    ASSERT_TRUE(started.ok()) << started.message();
    EXPECT_STREQ(tls.protocol(), "TLS 1.2");
    ASSERT_TRUE(send_get(tls, "/file").ok());
    const Reply reply = receive_all(tls, 20480);
    EXPECT_TRUE(reply.status.ok()) << reply.status.message();
    EXPECT_EQ(reply.bytes.substr(0, 15), "HTTP/1.1 200 OK");
}

// Each refusal happens before any request: the server logs none, and the stream carries no data
// either way.
TEST(TlsStream, RefusesEachBadServerWithItsReason) {
    struct Case {
        const char* server;
        const char* host;
        TlsFailure why;
    };
    const Case cases[] = {
        {"OTHER", kHost, TlsFailure::kNameMismatch},
        {"GOOD", kOtherHost, TlsFailure::kNameMismatch},
        {"UNKNOWN", kHost, TlsFailure::kUntrustedChain},
        {"EXPIRED", kHost, TlsFailure::kExpired},
        {"USAGE", kHost, TlsFailure::kUsage},
        {"OLD", kHost, TlsFailure::kProtocolVersion},
    };
    static const std::atomic<bool> never{false};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.server) + " as " + c.host);
        std::string log = c.server;
        for (char& ch : log) {
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        }
        const int before = logged_requests(log);
        TlsStream tls;
        const Status started = open(tls, c.server, c.host);
        EXPECT_FALSE(started.ok());
        EXPECT_EQ(started.kind(), ErrorKind::kProtocol) << started.message();
        EXPECT_TRUE(ended_for(started, c.host, c.why));
        EXPECT_FALSE(tls.connected());
        EXPECT_FALSE(send_get(tls, "/file").ok());
        std::vector<char> buffer(100);
        std::size_t got = 99;
        EXPECT_FALSE(tls.receive(buffer, got, 100, never).ok());
        EXPECT_EQ(got, 0u);
        EXPECT_EQ(logged_requests(log), before);
    }
}

// A server that answers the hello in plain HTTP (an https address on an http port) is refused
// at once like one too old for us, on both backends: asking again gets the same answer.
TEST(TlsStream, RefusesAServerThatDoesNotSpeakTls) {
    TlsStream tls;
    const Status started = open(tls, "PLAIN", kHost);
    EXPECT_EQ(started.kind(), ErrorKind::kProtocol) << started.message();
    EXPECT_TRUE(ended_for(started, kHost, TlsFailure::kProtocolVersion));
    EXPECT_FALSE(tls.connected());
}

// TLS 1.2 is asked for in the credentials, not found out after a handshake at 1.0 or 1.1: this
// server notes every handshake a client lets complete.
TEST(TlsStream, NeverCompletesAHandshakeBelowTls12) {
    TlsStream tls;
    const Status started = open(tls, "OLDLOG", kHost);
    EXPECT_TRUE(ended_for(started, kHost, TlsFailure::kProtocolVersion));
    EXPECT_EQ(started.kind(), ErrorKind::kProtocol);
    EXPECT_EQ(logged_requests("old-handshakes"), 0);
}

// The URL's host is matched against the certificate as DNS names are: whatever its case, and
// with the trailing dot of a fully qualified name or without; another name still fails.
TEST(TlsStream, MatchesTheHostNameWhateverItsCaseOrTrailingDot) {
    struct Case {
        const char* host;
        TlsFailure why;
    };
    const Case cases[] = {
        {"ZR-TLS.TEST", TlsFailure::kNone},
        {"Zr-Tls.Test", TlsFailure::kNone},
        {"zr-tls.test.", TlsFailure::kNone},
        {"ZR-TLS.TEST.", TlsFailure::kNone},
        {"zr-tls.test..", TlsFailure::kNameMismatch},
        {"zr-tls.tes", TlsFailure::kNameMismatch},
        {"zr-other.test.", TlsFailure::kNameMismatch},
    };
    // The names need not resolve: the connection goes to the test name's address.
    const Address address = address_of(kHost, port_of("GOOD"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        TlsStream tls;
        // A refusal names the host as the URL gave it.
        const Status started = open_at(tls, address, c.host);
        EXPECT_TRUE(ended_for(started, c.host, c.why));
        if (started.ok()) {
            ASSERT_TRUE(send_get(tls, "/small").ok());
            EXPECT_EQ(receive_all(tls, 20480).bytes.substr(0, 15), "HTTP/1.1 200 OK");
        } else {
            EXPECT_EQ(started.kind(), ErrorKind::kProtocol);
        }
    }
}

TEST(TlsStream, PinsMustMatchAKeyOfTheVerifiedChain) {
    struct Case {
        std::vector<std::string> keys;
        const char* server;
        TlsFailure why;
    };
    const Case cases[] = {
        {{"LEAF"}, "GOOD", TlsFailure::kNone},
        {{"INTER"}, "GOOD", TlsFailure::kNone},
        {{"ROOT"}, "GOOD", TlsFailure::kNone},
        {{"UNKNOWN", "ROOT"}, "GOOD", TlsFailure::kNone},
        {{"UNKNOWN"}, "GOOD", TlsFailure::kPin},
        // A pin never stands in for the chain: this leaf's key is pinned, its root unknown.
        {{"LEAF"}, "UNKNOWN", TlsFailure::kUntrustedChain},
    };
    for (const Case& c : cases) {
        std::vector<SpkiPin> pins;
        std::string names;
        for (const std::string& key : c.keys) {
            pins.push_back(pin_of(key));
            names += key + " ";
        }
        SCOPED_TRACE(names + "against " + c.server);
        TlsStream tls;
        const Status started = open(tls, c.server, kHost, pins);
        EXPECT_TRUE(ended_for(started, kHost, c.why));
        if (started.ok()) {
            ASSERT_TRUE(send_get(tls, "/file").ok());
            EXPECT_EQ(receive_all(tls, 20480).bytes.substr(0, 15), "HTTP/1.1 200 OK");
        } else {
            EXPECT_EQ(started.kind(), ErrorKind::kProtocol);
        }
    }
}

// Silent or trickling, a handshake ends when its time is up.
TEST(TlsStream, AStalledHandshakeTimesOut) {
    for (const char* server : {"STALL", "DRIP"}) {
        SCOPED_TRACE(server);
        TlsStream tls;
        const auto started = Clock::now();
        const Status opened = open(tls, server, kHost, {}, 400);
        const auto took = Clock::now() - started;
        EXPECT_EQ(opened.kind(), ErrorKind::kNetwork) << opened.message();
        EXPECT_TRUE(ended_for(opened, kHost, TlsFailure::kTimeout));
        EXPECT_GE(took, milliseconds(400));
        EXPECT_LT(took, milliseconds(400 + 1000));
        EXPECT_FALSE(tls.connected());
    }
}

TEST(TlsStream, AStopRequestEndsAHandshake) {
    std::atomic<bool> stop{false};
    TlsStream tls;
    std::thread stopper([&] {
        std::this_thread::sleep_for(milliseconds(200));
        stop = true;
    });
    const auto started = Clock::now();
    const Status opened = open(tls, "STALL", kHost, {}, 30000, &stop);
    const auto took = Clock::now() - started;
    stopper.join();
    EXPECT_EQ(opened.kind(), ErrorKind::kCancelled) << opened.message();
    EXPECT_TRUE(ended_for(opened, kHost, TlsFailure::kCancelled));
    EXPECT_LT(took, milliseconds(200 + 500));
}

TEST(TlsStream, AServerThatHangsUpInTheHandshakeFailsIt) {
    TlsStream tls;
    const Status opened = open(tls, "CLOSE", kHost);
    EXPECT_EQ(opened.kind(), ErrorKind::kNetwork) << opened.message();
    EXPECT_TRUE(ended_for(opened, kHost, TlsFailure::kHandshake));
}

// A drop after part of the body is told from a clean end: only close_notify gives got == 0.
TEST(TlsStream, AnEndWithoutCloseNotifyIsTruncation) {
    struct Case {
        const char* server;
        std::size_t body;
        TlsFailure why;
    };
    const Case cases[] = {
        {"TRUNCATE", 30000, TlsFailure::kTruncated},
        {"NOTIFY", 30000, TlsFailure::kNone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.server);
        TlsStream tls;
        const Status started = open(tls, c.server, kHost);
        ASSERT_TRUE(started.ok()) << started.message();
        ASSERT_TRUE(send_get(tls, "/file").ok());
        const Reply reply = receive_all(tls, 20480);
        EXPECT_TRUE(ended_for(reply.status, kHost, c.why));
        if (c.why != TlsFailure::kNone) {
            EXPECT_EQ(reply.status.kind(), ErrorKind::kNetwork) << reply.status.message();
            EXPECT_FALSE(tls.connected());
        }
        const std::size_t head = reply.bytes.find("\r\n\r\n");
        ASSERT_NE(head, std::string::npos);
        const std::string body = reply.bytes.substr(head + 4);
        ASSERT_EQ(body.size(), c.body);
        for (std::size_t i = 0; i < body.size(); ++i) {
            ASSERT_EQ(body[i], pattern_at(i)) << i;
        }
    }
}

// Every socket call of a whole GET can fail; each failure ends the stream with the OS's reason
// and nothing half-open, and once no call fails the GET is whole.
TEST(TlsStream, ASocketFailureAtAnyCallEndsTheStream) {
    static const std::atomic<bool> never{false};
    const Address address = address_of(kHost, port_of("GOOD"));
    for (unsigned nth = 1;; ++nth) {
        ASSERT_LT(nth, 500u) << "the GET never got through";
        SCOPED_TRACE("failing call " + std::to_string(nth));
        TlsStream tls;
        Reply reply;
        bool hit = false;
        bool connected = false;
        {
            fault::Scope scope(nth);
            Socket socket;
            reply.status = socket.connect(address, 5000, never);
            connected = reply.status.ok();
            if (connected) {
                reply.status = tls.start(std::move(socket), kHost, {}, 10000, never);
            }
            if (reply.status.ok()) {
                reply.status = send_get(tls, "/small");
            }
            if (reply.status.ok()) {
                reply = receive_all(tls, 20480);
            }
            hit = fault::calls() >= nth;
        }
        if (!hit) {
            ASSERT_TRUE(reply.status.ok()) << reply.status.message();
            const std::size_t head = reply.bytes.find("\r\n\r\n");
            ASSERT_NE(head, std::string::npos);
            ASSERT_EQ(reply.bytes.size() - head - 4, 1000u);
            for (std::size_t i = 0; i < 1000; ++i) {
                ASSERT_EQ(reply.bytes[head + 4 + i], pattern_at(i)) << i;
            }
            EXPECT_GT(nth, 3u);  // the connect, a send and a receive at least were failed
            return;
        }
        EXPECT_EQ(reply.status.kind(), ErrorKind::kNetwork) << reply.status.message();
        // The socket's own failure before the handshake; the stream's after it.
        if (connected) {
            EXPECT_TRUE(ended_for(reply.status, kHost, TlsFailure::kOs));
        }
        EXPECT_FALSE(tls.connected());
    }
}

TEST(TlsStream, AStreamNeverStartedCarriesNothing) {
    static const std::atomic<bool> never{false};
    TlsStream tls;
    EXPECT_FALSE(tls.connected());
    EXPECT_STREQ(tls.protocol(), "");
    EXPECT_FALSE(tls.send_all("GET / HTTP/1.1\r\n\r\n", 100, never).ok());
    std::vector<char> buffer(10);
    std::size_t got = 5;
    EXPECT_FALSE(tls.receive(buffer, got, 100, never).ok());
    EXPECT_EQ(got, 0u);
}

}  // namespace
}  // namespace zr::platform
