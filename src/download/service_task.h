// Inside the download service: the task that a Download object's slot holds, shared by the
// worker thread that delivers its events (service.cpp) and the connection thread that fetches
// its file (connection.cpp).
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "download/task_param.h"
#include "download/url.h"
#include "platform/presized_file.h"
#include "platform/tls.h"

namespace zr::download::detail {

// Sizes and byte counts are signed 32-bit values at the events: the package is below 2 GiB.
inline constexpr std::int64_t kMaxSize = 0x7fffffff;

inline std::int32_t clamp32(std::int64_t v) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, -kMaxSize - 1, kMaxSize));
}

struct Event {
    std::int32_t code = 0;
    std::uintptr_t connection = 0;
    std::int32_t first = 0;
    std::int32_t second = 0;
    bool is_message = false;  // a diagnostic text instead of an event
    std::string text;
    std::int32_t level = 0;
};

struct Task;

// What the worker is handing to a handler now (see tear_down_waits_for_handler).
enum class Delivery : std::uint8_t { kNothing, kMessage, kEvent, kEndOfTask };

struct Slot {
    std::mutex mutex;
    std::shared_ptr<Task> task;  // guarded by mutex
    // The running task's id in the high half, its bytes received in the low half; 0 = none.
    // One word, so that bytes_done() never blocks and a finished task can't write into the
    // count of the next one.
    std::atomic<std::uint64_t> state{0};
};

struct Task {
    TaskParam param;
    Url url;
    std::vector<platform::SpkiPin> pins;  // of param.tlsPins
    std::uint32_t id = 0;
    std::shared_ptr<Slot> slot;
    std::atomic<bool> stop{false};
    std::atomic<int> connections_running{0};

    std::mutex queue_mutex;
    std::condition_variable queue_cv;
    std::deque<Event> queue;        // guarded by queue_mutex
    bool connection_ended = false;  // guarded by queue_mutex
    // The pair that keeps handlers from running after a tear-down: the worker marks what it
    // is about to deliver and then looks at torn_down; the tear-down sets torn_down and then
    // looks at delivering. Sequentially consistent, so one of them sees the other.
    std::atomic<bool> torn_down{false};
    std::atomic<Delivery> delivering{Delivery::kNothing};
    std::atomic<std::thread::id> worker{};  // set by the worker when it starts

    // Written by the connection thread, read by the worker after joining it.
    std::int32_t announced = 0;  // the package's size as the last whole answer gave it
    std::int64_t stored = 0;
    platform::PresizedFile file;
    std::string target_path;

    std::uintptr_t handle() const { return reinterpret_cast<std::uintptr_t>(this); }

    void raise(std::int32_t code, std::uintptr_t connection, std::int32_t first,
               std::int32_t second) {
        if (param.eventHandler == nullptr) {
            return;
        }
        // No wake-up: the worker looks every 100 ms, which spares a kernel call per read.
        std::lock_guard lock(queue_mutex);
        queue.push_back(Event{code, connection, first, second, false, {}, 0});
    }

    void message(std::uintptr_t connection, std::string text, std::int32_t level) {
        if (param.messageHandler == nullptr) {
            return;
        }
        std::lock_guard lock(queue_mutex);
        queue.push_back(Event{0, connection, 0, 0, true, std::move(text), level});
    }

    // The connection is over: the worker may deliver what is left and finish.
    void end_connection() {
        {
            std::lock_guard lock(queue_mutex);
            connection_ended = true;
            queue_cv.notify_one();
        }
        connections_running.fetch_sub(1);
    }

    // Negative to take back bytes that were counted but never reached the file.
    void add_received(std::int64_t n) {
        std::uint64_t cur = slot->state.load(std::memory_order_relaxed);
        for (;;) {
            if ((cur >> 32) != id) {
                return;  // torn down: the slot belongs to no one or to the next task
            }
            const auto bytes = static_cast<std::uint32_t>(cur) + static_cast<std::uint32_t>(n);
            const std::uint64_t next = (cur & 0xffffffff00000000ull) | bytes;
            if (slot->state.compare_exchange_weak(cur, next, std::memory_order_release,
                                                  std::memory_order_relaxed)) {
                return;
            }
        }
    }

    void release_slot() {
        {
            std::lock_guard lock(slot->mutex);
            if (slot->task.get() == this) {
                slot->task.reset();
            }
        }
        std::uint64_t cur = slot->state.load();
        while ((cur >> 32) == id && !slot->state.compare_exchange_weak(cur, 0)) {
        }
    }
};

// The connection thread's entry: the HTTP exchange with its retries, then connection-done or
// connection-failed, then the end of the connection for the worker.
void connection_main(Task& task) noexcept;

}  // namespace zr::download::detail
