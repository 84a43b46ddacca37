// A scripted HTTP server on loopback for the download tests. Each accepted connection takes the
// next step of the script: the exact request bytes it expects, the reply, and what the server
// does (delay, close after N body bytes, stall, forward to another server, relay the bytes both
// ways as a proxy's tunnel or a TLS server's wire would carry them). The server is strict: when
// it goes away it fails the test that made it if a request differed from the one expected, a
// connection came beyond the script, or a step of the script (or the file it serves) was never
// asked for, so that no test passes with its server never reached. A step that a test allows
// to stay untaken says so by name (Need::kMayNotCome).
// Builds against POSIX sockets and Winsock, so that the Wine suite can use it too.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zr::test {

// Whether the test needs a step (or the served file) to be asked for. Only steps at the end of
// a script can stay untaken: each connection takes the next one.
enum class Need { kNeeded, kMayNotCome };

struct Step {
    std::optional<std::string> expect;  // exact request bytes; nothing = any request
    std::string head;                   // status line and header fields, up to the empty line
    std::string body;                   // sent after head
    std::size_t close_after = std::string::npos;  // body bytes sent before closing
    bool stall = false;              // after close_after bytes keep the connection open, silent
    int delay_ms = 0;                // before the reply
    bool silent = false;             // read the request and send nothing until the client goes
    bool no_read = false;            // send at once, without reading a request
    std::uint16_t forward_port = 0;  // pass request and answer through to this loopback port
    std::size_t forward_cut = std::string::npos;  // answer bytes passed before closing
    // After the request one out-of-band byte, then silent until the client goes; with
    // urgent_every_ms one more such byte each time that passes.
    bool urgent = false;
    int urgent_every_ms = 0;
    bool deaf = false;  // accept, then neither read nor send until the server stops
    // After the request (none with no_read) and head: the bytes both ways between the client
    // and this loopback port, as they are (a CONNECT tunnel, TLS passed through), until either
    // side closes; with tunnel_cut, the connection to the client ends once that many bytes of
    // the port's have been passed on (with stall: it stays open, silent, instead).
    std::uint16_t tunnel_port = 0;
    std::size_t tunnel_cut = std::string::npos;
    Need need = Need::kNeeded;
};

class ScriptServer {
  public:
    // On a loopback address of its own choosing (127.0.0.2 is another host to the client).
    // Failures at its end are reported at the line that made it (the builtins take the
    // caller's place as std::source_location would; clang 14 with libstdc++ lacks that).
    explicit ScriptServer(const char* address = "127.0.0.1", const char* made_in = __builtin_FILE(),
                          int made_at = __builtin_LINE());
    // Stops, then fails the running test for every mismatch and every needed step not taken.
    ~ScriptServer();
    ScriptServer(const ScriptServer&) = delete;
    ScriptServer& operator=(const ScriptServer&) = delete;

    std::uint16_t port() const { return port_; }
    // "address:port", what a Host line names.
    std::string host_part() const { return address_ + ":" + std::to_string(port_); }
    std::string base() const { return "http://" + host_part(); }

    void add(Step step);
    // Serve a file for every connection beyond the script: 200, or 206 for "Range: bytes=N-".
    // Needed: at least one connection must ask for it.
    void serve_file(std::string content, std::string extra_head = {}, Need need = Need::kNeeded);

    std::vector<std::string> requests() const;
    std::vector<std::string> mismatches() const;
    int connections() const { return connections_.load(); }
    // Every step of the script has been taken.
    bool done() const;

    // A 200 head with Content-Length for the body.
    static std::string ok_head(std::size_t length, const std::string& extra = {});

  private:
    void run();
    void handle(std::intptr_t client, std::optional<Step> step, int number);
    void serve_file_once(std::intptr_t client, const std::string& request);
    // What the script's end finds wrong, one text per fault.
    std::vector<std::string> faults() const;

    std::string address_;
    const char* made_in_;
    int made_at_;
    std::intptr_t listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    mutable std::mutex mutex_;
    std::deque<Step> script_;
    std::optional<std::string> file_;
    std::string file_head_;
    Need file_need_ = Need::kNeeded;
    int file_served_ = 0;
    int steps_taken_ = 0;
    std::vector<std::string> requests_;
    std::vector<std::string> mismatches_;
    std::vector<std::thread> clients_;
    std::thread thread_;
};

// A loopback port where nothing listens now: a connection to it is refused, a server may take it.
std::uint16_t unused_port();

// A listener whose accept queue is full: it never accepts, so the handshake of every further
// connection never completes.
class FullListener {
  public:
    FullListener();
    ~FullListener();
    FullListener(const FullListener&) = delete;
    FullListener& operator=(const FullListener&) = delete;

    std::uint16_t port() const { return port_; }
    // The queue was filled: a further connection attempt did not complete.
    bool full() const { return full_; }

  private:
    std::intptr_t listener_ = -1;
    std::uint16_t port_ = 0;
    bool full_ = false;
    std::vector<std::intptr_t> queued_;
};

// The request the service sends for a plain GET, for expectations.
std::string expected_get(const std::string& host_part, const std::string& target,
                         const std::string& referer, const std::string& extra_line = {});
// The same through a proxy, which is asked for the whole address.
std::string expected_proxy_get(const std::string& url, const std::string& host_part,
                               const std::string& extra_line = {});

}  // namespace zr::test
