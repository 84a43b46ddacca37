// The download service as its owner sees it: one Download object runs at most one task.
//
// Threads. Each task has a worker thread, detached, that calls every handler in turn, in the
// order raised, the end-of-task handler last; the task and its bytes count exist until that
// handler has returned. The connection thread only queues events, so it never waits for a
// handler; the worker joins it before the end-of-task event.
// tear_down() stops the task, waits up to stopWait for its connection and for a handler that is
// running, empties the object and returns; the worker finishes by itself. It never waits for the
// worker, nor for the end-of-task handler (its owner guards what it reads there), nor for the
// handler that called it. DownloadTest: TearDownWhileTheEndOfTaskIsHandledReturnsAtOnce,
// TearDownFromInsideAHandlerEndsTheTaskQuietly, TearDownLetsARunningHandlerReturnWithinTheStopWait,
// TearDownDuringAStallReturnsInTimeAndRaisesNothingAfter, ObjectGoingAwayTearsTheTaskDown.
// How the program ends a run around it: state/installation_thread.h.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "download/task_param.h"

namespace zr::download {

namespace detail {
struct Slot;
}

class Download {
  public:
    Download();
    ~Download();
    Download(const Download&) = delete;
    Download& operator=(const Download&) = delete;

    // The slot outlives this object while a worker thread still refers to it.
    const std::shared_ptr<detail::Slot>& slot() const { return slot_; }

  private:
    std::shared_ptr<detail::Slot> slot_;
};

// False while a task runs, for an address that can't be parsed (http and https are fetched),
// for pins that aren't a valid list, or when the worker thread can't start. Copies the record (CR
// and LF removed from every text) and returns at once.
bool add_task(Download& download, const TaskParam& param);

// Bytes received by the running task so far; 0 without a task. Never blocks; any thread.
std::int32_t bytes_done(const Download& download);

// The file that the task wrote: its localPath, or the free name beside it that automatic renaming
// took. Only inside the task's end-of-task handler, on its worker thread; anywhere else nothing.
std::optional<std::string> target_path(const Download& download);

// Stops the task, waits up to stopWait ms for its connections and a running handler (see above),
// empties the object and returns without waiting for the worker thread. From its start no handler
// is called.
void tear_down(Download& download);

}  // namespace zr::download
