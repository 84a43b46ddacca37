// The download service: one worker thread per task delivers the events from a queue; one
// connection thread (connection.cpp) fetches the file. How these threads and the UI thread end
// a run, and which of them may wait for which, is told at the top of download.h.
#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "download/download.h"
#include "download/naming.h"
#include "download/service_task.h"
#include "download/test_seam.h"
#include "download/url.h"

namespace zr::download {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kQueueLookMs = 100;
constexpr int kStopStepMs = 20;

std::atomic<int> g_live_workers{0};
std::atomic<std::uint32_t> g_next_id{1};

void remove_line_ends(std::string& s) {
    std::erase_if(s, [](char c) { return c == '\r' || c == '\n'; });
}

}  // namespace

using detail::clamp32;
using detail::connection_main;
using detail::Delivery;
using detail::Event;
using detail::Slot;
using detail::Task;

namespace {

Delivery delivery_of(const Event& e) {
    if (e.is_message) {
        return Delivery::kMessage;
    }
    return e.code == kEventEndOfTask ? Delivery::kEndOfTask : Delivery::kEvent;
}

void deliver(Task& task, const Event& e) {
    task.delivering.store(delivery_of(e));
    if (!task.torn_down.load()) {
        if (e.is_message) {
            task.param.messageHandler(e.connection, "", e.text.c_str(), e.level, task.handle());
        } else {
            task.param.eventHandler(e.code, e.connection, e.first, e.second, task.handle());
        }
    }
    task.delivering.store(Delivery::kNothing);
}

// Delivers queued events one at a time, in the order raised, until the connection has ended
// and the queue is empty. Takes the queue over in batches, so that the connection thread never
// waits for a handler.
void deliver_until_ended(Task& task) {
    std::deque<Event> batch;
    for (;;) {
        bool ended = false;
        {
            std::unique_lock lock(task.queue_mutex);
            if (task.queue.empty() && !task.connection_ended) {
                task.queue_cv.wait_for(lock, milliseconds(kQueueLookMs));
            }
            batch.swap(task.queue);
            ended = task.connection_ended;
        }
        for (const Event& e : batch) {
            deliver(task, e);
        }
        batch.clear();
        if (ended) {
            std::lock_guard lock(task.queue_mutex);
            if (task.queue.empty()) {
                return;
            }
        }
    }
}

void raise_end_of_task(Task& task, std::int32_t first) {
    if (task.param.eventHandler != nullptr) {
        deliver(task, Event{kEventEndOfTask, 0, first, 0, false, {}, 0});
    }
}

void worker_main(std::shared_ptr<Task> task) noexcept {
    task->worker.store(std::this_thread::get_id());
    try {
        if ((task->param.flags & kFlagUpload) != 0) {
            // Uploads are prepared but this product starts no transfer for them.
            task->connections_running.fetch_sub(1);
        } else if (task->url.scheme != Scheme::kHttp && task->url.scheme != Scheme::kHttps) {
            // FTP, MMS and RTSP are not supported by this product: the connection fails.
            task->raise(kEventConnectionStart, task->handle() + 1, 0, 0);
            task->raise(kEventConnectionFailed, task->handle() + 1, 0, 0);
            task->end_connection();
            deliver_until_ended(*task);
        } else {
            std::thread connection;
            try {
                connection = std::thread(connection_main, std::ref(*task));
            } catch (...) {
                task->raise(kEventConnectionFailed, 0, 0, 0);
                task->end_connection();
            }
            deliver_until_ended(*task);
            if (connection.joinable()) {
                connection.join();
            }
        }
        task->file.close();
        raise_end_of_task(*task, task->torn_down.load() ? clamp32(task->stored) : task->announced);
        task->release_slot();
    } catch (...) {
        task->release_slot();
    }
    task.reset();
    g_live_workers.fetch_sub(1);
}

// A handler that is running when the task is torn down still gets to return, within stopWait,
// since its owner's state goes away next. Not the end-of-task handler: its owner guards what it
// reads there, and the work it hands on may outlive the task. Nor the handler that called the
// tear-down: it waits for the tear-down to return, so waiting would only hold it to the deadline.
bool tear_down_waits_for_handler(const Task& task) {
    if (std::this_thread::get_id() == task.worker.load()) {
        return false;
    }
    const Delivery delivering = task.delivering.load();
    return delivering == Delivery::kMessage || delivering == Delivery::kEvent;
}

}  // namespace

Download::Download() : slot_(std::make_shared<Slot>()) {}
Download::~Download() {
    tear_down(*this);
}

bool add_task(Download& download, const TaskParam& param) {
    Slot& slot = *download.slot();
    std::lock_guard slot_lock(slot.mutex);
    if (slot.task) {
        return false;
    }
    auto task = std::make_shared<Task>();
    TaskParam& copy = task->param;
    copy = param;
    for (std::string* text : {&copy.url, &copy.localPath, &copy.ftpUser, &copy.ftpPassword,
                              &copy.uploadName, &copy.binaryExtensions, &copy.tlsPins}) {
        remove_line_ends(*text);
    }
    for (std::optional<std::string>* text : {&copy.proxy, &copy.referer}) {
        if (*text) {
            remove_line_ends(**text);
        }
    }
    copy.flags |= kFlagDownload;
    auto url = parse_url(copy.url);
    if (!url || !path_fits(copy.localPath) || !platform::parse_pins(copy.tlsPins, task->pins)) {
        return false;
    }
    task->url = std::move(*url);
    task->target_path = copy.localPath;
    task->slot = download.slot();
    do {
        task->id = g_next_id.fetch_add(1);
    } while (task->id == 0);
    task->connections_running.store(1);
    slot.state.store(static_cast<std::uint64_t>(task->id) << 32);
    slot.task = task;
    g_live_workers.fetch_add(1);
    try {
        std::thread worker(worker_main, task);
        worker.detach();
    } catch (...) {
        g_live_workers.fetch_sub(1);
        slot.task.reset();
        slot.state.store(0);
        return false;
    }
    return true;
}

std::int32_t bytes_done(const Download& download) {
    const std::uint64_t state = download.slot()->state.load(std::memory_order_acquire);
    return (state >> 32) != 0 ? static_cast<std::int32_t>(static_cast<std::uint32_t>(state)) : 0;
}

std::optional<std::string> target_path(const Download& download) {
    std::shared_ptr<Task> task;
    {
        std::lock_guard lock(download.slot()->mutex);
        task = download.slot()->task;
    }
    // Only there is the connection that chose the name over and joined.
    if (!task || task->worker.load() != std::this_thread::get_id() ||
        task->delivering.load() != Delivery::kEndOfTask) {
        return std::nullopt;
    }
    return task->target_path;
}

void tear_down(Download& download) {
    Slot& slot = *download.slot();
    std::shared_ptr<Task> task;
    {
        std::lock_guard lock(slot.mutex);
        task = slot.task;
    }
    if (!task) {
        return;
    }
    const auto deadline = Clock::now() + milliseconds(std::max(task->param.stopWait, 0));
    // The owner is going away: from here on no event reaches its handler.
    task->torn_down.store(true);
    task->stop.store(true);
    {
        std::lock_guard lock(task->queue_mutex);
        task->queue_cv.notify_one();
    }
    while (task->connections_running.load() > 0 && Clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(kStopStepMs));
    }
    while (tear_down_waits_for_handler(*task) && Clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(kStopStepMs));
    }
    task->release_slot();
}

namespace testing {
int live_workers() {
    return g_live_workers.load();
}
}  // namespace testing

}  // namespace zr::download
