// The download service as its owner sees it: one Download object runs at most one task.
//
// How a run ends. The UI thread owns the windows and, at the end, runs the end sequence, whose
// exit hooks include the update state's exit_hook(): it calls tear_down() and releases the
// Download object. Each task has a worker thread, detached, that calls every handler in turn,
// the end-of-task handler last; for a complete package that handler runs the installation, on
// the worker. The connection thread only queues events, so it never waits for a handler; the
// worker joins it before the end-of-task event.
// Who ends what, which waits are allowed, and the tests that hold each rule:
// - Both windows closed: the UI thread calls end_program(). While an end hold is held (the
//   end-of-task handler takes an EndHold before it reads the Download object) that end waits,
//   and the UI thread goes on taking messages: the holder may be waiting for it, in a call to
//   the UI thread or in its end request, and would deadlock a UI thread that only waited.
//   StartUpDeathTest: AnEndOnTheUiThreadWaitsForTheHolderWhoseEndRunsTheHooksOnce,
//   BothWindowsClosedWhileHeldTheUiThreadGoesOnUntilTheHolderEnds, AHoldLetGoLetsTheWaitingEndRun;
//   ProbeTest (Wine): AnEndOnTheUiThreadWaitsForTheHolderAndItsEndRunsTheHooksOnce,
//   TheLastWindowClosedWhileHeldEndsTheLoopButTheEndWaits, AHoldLetGoLetsTheWaitingEndRun;
//   EndDuringTheInstallation.BothWindowsClosedInEachPhaseStillEndWithTheBoxAndTheNewTree; e2e:
//   both_windows_closed_while_staging.
// - The installation ends the run with end_program(0) on the worker: the request is sent to
//   the UI thread, which runs the end sequence at once (the hold is the installation's own),
//   and the worker waits there until the process ends. An end request that reaches an end
//   sequence already running is left to it; its sender waits the same way.
//   StartUpDeathTest: EndFromAnotherThreadRunsTheHooksOnceOnTheUiThread; ProbeTest (Wine):
//   EndRequestFromAnotherThreadIsTakenInsideAMessageBox,
//   ASecondEndRequestDuringTheEndSequenceWaitsForTheFirst; e2e: happy_path.
// - A fatal error ends the run from any thread once its box is closed, with -1 and without the
//   exit hooks. It never waits for a hold: it may come from inside the holder's own call to the
//   UI thread. StartUpDeathTest: AFatalErrorWhileHeldEndsAtOnceWithoutTheHooks; ProbeTest
//   (Wine): AnEndRequestDuringTheFatalErrorBoxStillEndsWithMinusOneWithoutHooks.
// - tear_down() stops the task, waits up to stopWait for its connection and for a handler that
//   is running, and returns; the worker thread finishes by itself. It never waits for the
//   worker, nor for the end-of-task handler (the installation may be waiting for the very UI
//   thread that tears down), nor for the handler that called it. DownloadTest:
//   TearDownWhileTheEndOfTaskIsHandledReturnsAtOnce, TearDownFromInsideAHandlerEndsTheTaskQuietly,
//   TearDownLetsARunningHandlerReturnWithinTheStopWait,
//   TearDownDuringAStallReturnsInTimeAndRaisesNothingAfter, ObjectGoingAwayTearsTheTaskDown.
// - Once the end sequence has begun no hold is given, so a late end-of-task handler installs
//   nothing and reads nothing that the exit hook released. StartUpDeathTest:
//   NoHoldOnceTheEndHasBegun, AnEndOfTaskEventAfterTheExitHookReadsNothingReleased,
//   TheExitHookRacingTheEndOfTaskHandler (under TSan too).
#pragma once

#include <cstdint>
#include <memory>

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

// Stops the task, waits up to stopWait ms for its connections and a running handler (see how a
// run ends, above), empties the object and returns without waiting for the worker thread. From
// its start no handler is called.
void tear_down(Download& download);

}  // namespace zr::download
