// The socket layer's waits against peers that make them last: a full accept queue (connect), a
// peer that never reads (send), an urgent byte and then silence (receive). Each wait ends at
// its time-out, or at once on stop, and sleeps meanwhile.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <time.h>
#endif

#include "../../status_assert.h"
#include "platform/socket.h"
#include "script_server.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace zr::platform {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using test::FullListener;
using test::ScriptServer;
using test::Step;

// CPU time of the calling thread.
milliseconds thread_cpu() {
#ifdef _WIN32
    FILETIME created, exited, kernel, user;
    ::GetThreadTimes(::GetCurrentThread(), &created, &exited, &kernel, &user);
    const auto ticks = [](const FILETIME& t) {
        return (static_cast<long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    };
    return milliseconds((ticks(kernel) + ticks(user)) / 10000);
#else
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return milliseconds(static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000);
#endif
}

Address loopback(std::uint16_t port) {
    Address a;
    EXPECT_TRUE(is_ok(resolve("127.0.0.1", port, a)));
    return a;
}

// Sets stop after a while, so that a wait that would never end fails the test instead.
class Watchdog {
  public:
    explicit Watchdog(std::atomic<bool>& stop, milliseconds after = milliseconds(4000))
        : thread_([&stop, after, this] {
              const auto until = Clock::now() + after;
              while (!done_ && Clock::now() < until) {
                  std::this_thread::sleep_for(milliseconds(5));
              }
              stop = true;
          }) {}
    ~Watchdog() {
        done_ = true;
        thread_.join();
    }

  private:
    std::atomic<bool> done_{false};
    std::thread thread_;
};

struct Waited {
    Status status;
    milliseconds wall;
    milliseconds cpu;
};

template <typename F>
Waited timed(F&& wait) {
    const auto cpu = thread_cpu();
    const auto started = Clock::now();
    Status waited = wait();
    return Waited{std::move(waited),
                  std::chrono::duration_cast<milliseconds>(Clock::now() - started),
                  thread_cpu() - cpu};
}

void expect_timed_out(const Waited& w, int timeout_ms) {
    EXPECT_EQ(w.status.kind(), ErrorKind::kNetwork) << w.status.message();
    EXPECT_GE(w.wall, milliseconds(timeout_ms - 10));
    EXPECT_LT(w.wall, milliseconds(timeout_ms + 1500));
    // It slept: a loop that spins on a wake-up with nothing to take would use the whole time.
    EXPECT_LT(w.cpu * 4, w.wall) << w.cpu.count() << " ms of CPU";
}

// An urgent byte is nothing a receive can take. On Windows a pending one keeps select()
// reporting the socket in its exception set; Wine reports each new one once, so one peer sends
// one every 100 ms: neither may end the wait, wake it up in a loop, or start its time anew.
TEST(SocketWaits, UrgentBytesNeitherWakeNorEndTheReceiveWait) {
    for (int every_ms : {0, 100}) {
        SCOPED_TRACE(every_ms);
        ScriptServer server;
        server.add(Step{.urgent = true, .urgent_every_ms = every_ms});
        std::atomic<bool> stop{false};
        Socket s;
        ASSERT_TRUE(is_ok(s.connect(loopback(server.port()), 2000, stop)));
        ASSERT_TRUE(is_ok(s.send_all(std::string_view("GET / HTTP/1.1\r\n\r\n"), 2000, stop)));
        std::this_thread::sleep_for(milliseconds(50));  // the first urgent byte is there
        char buf[100];
        std::size_t got = 0;
        {
            Watchdog watchdog(stop);
            expect_timed_out(timed([&] { return s.receive(buf, got, 500, stop); }), 500);
        }
        EXPECT_EQ(got, 0u);
    }
}

TEST(SocketWaits, ReceiveWaitEndsAtOnceOnStop) {
    ScriptServer server;
    server.add(Step{.urgent = true});
    const Address peer = loopback(server.port());
    char buf[100];
    std::size_t got = 0;
    std::atomic<bool> stop{false};
    Socket again;
    ASSERT_TRUE(is_ok(again.connect(peer, 2000, stop)));
    ASSERT_TRUE(is_ok(again.send_all(std::string_view("GET / HTTP/1.1\r\n\r\n"), 2000, stop)));
    Watchdog watchdog(stop, milliseconds(200));
    const Waited w = timed([&] { return again.receive(buf, got, 60000, stop); });
    EXPECT_EQ(w.status.kind(), ErrorKind::kCancelled);
    EXPECT_LT(w.wall, milliseconds(1000));
}

// The request of the service is far too small to fill a socket's buffers, so no peer can make
// that one wait: the send time-out shows with a large send to a peer that never reads.
TEST(SocketWaits, SendToAPeerThatNeverReadsTimesOut) {
    ScriptServer server;
    server.add(Step{.deaf = true});
    server.add(Step{.deaf = true});
    const Address peer = loopback(server.port());
    const std::string lots(64u << 20, 'x');
    std::atomic<bool> stop{false};
    {
        Socket s;
        ASSERT_TRUE(is_ok(s.connect(peer, 2000, stop)));
        Watchdog watchdog(stop, milliseconds(20000));
        const auto started = Clock::now();
        const Waited w = timed([&] { return s.send_all(lots, 300, stop); });
        EXPECT_EQ(w.status.kind(), ErrorKind::kNetwork) << w.status.message();
        EXPECT_GE(w.wall, milliseconds(290));
        EXPECT_LT(Clock::now() - started, milliseconds(10000));
    }
    stop = false;
    Socket s;
    ASSERT_TRUE(is_ok(s.connect(peer, 2000, stop)));
    Watchdog watchdog(stop, milliseconds(300));
    const Waited w = timed([&] { return s.send_all(lots, 60000, stop); });
    EXPECT_EQ(w.status.kind(), ErrorKind::kCancelled);
    EXPECT_LT(w.wall, milliseconds(2000));
}

TEST(SocketWaits, ConnectToAFullAcceptQueueTimesOut) {
    FullListener listener;
    ASSERT_TRUE(listener.full());
    const Address peer = loopback(listener.port());
    std::atomic<bool> stop{false};
    {
        Socket s;
        Watchdog watchdog(stop);
        expect_timed_out(timed([&] { return s.connect(peer, 400, stop); }), 400);
    }
    stop = false;
    Socket s;
    Watchdog watchdog(stop, milliseconds(200));
    const Waited w = timed([&] { return s.connect(peer, 60000, stop); });
    EXPECT_EQ(w.status.kind(), ErrorKind::kCancelled);
    EXPECT_LT(w.wall, milliseconds(1000));
}

}  // namespace
}  // namespace zr::platform
