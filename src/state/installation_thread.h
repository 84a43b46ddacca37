// The installation's own thread, and how a run ends.
//
// The download service's worker thread delivers the task's events; the last, end-of-task, runs
// the update window's completion test under an InstallationStart. A complete package is handed
// to the installation thread, and the handler returns: the task ends like any other. The
// installation thread runs what start-up named (the product: Taskkill, the check, the unpacking,
// the deletions, the box, the restart) and, last, end_program(0), which the UI thread carries
// out: the end sequence, whose exit hook releases the update state, then the end of the process.
// Its box is task-modal for the installation thread alone, so the windows stay live, and the bar
// keeps showing the package received (bytes_being_installed), although the task has gone.
// UpdateWindow: TheEndOfTaskHandlerReturnsWhileTheInstallationRunsAndTheBarStaysFull;
// InstallationThread (state); e2e: the box cases (windows_live_under_box).
//
// Every way a run ends, and the tests that hold each:
// - The installation ends it, as above. StartUpDeathTest:
//   TheInstallationsEndRunsTheHooksOnceOnTheUiThread; e2e: happy_path.
// - Both windows closed: the event loop ends, and start-up calls wait_for_installation(): from
//   then on no installation starts, and one that runs is waited for while the UI thread goes on
//   taking messages (the installation's end request among them). The windows close, the
//   installation does not. StartUpDeathTest: BothWindowsClosedDuringTheInstallationEndWithIt,
//   AnInstallationThatReturnsLetsTheWaitingEndRun; ProbeTest (Wine):
//   TheEndWaitsForTheInstallationThread;
//   EndDuringTheInstallation.BothWindowsClosedInEachPhaseStillEndWithTheBoxAndTheNewTree; e2e:
//   both_windows_closed_while_staging.
// - The exit hook closes the start as well, before it releases the download object, which the
//   end-of-task handler reads only under an InstallationStart (the start opens with the update
//   state): a late handler reads nothing released and installs nothing. StartUpDeathTest:
//   NoInstallationStartsOnceTheEndHasBegun, AnEndOfTaskEventAfterTheExitHookReadsNothingReleased,
//   TheExitHookRacingTheEndOfTaskHandler.
// - A fatal error ends the run at once from any thread, with -1 and without the exit hooks,
//   whatever runs; the next start puts right what an installation left. StartUpDeathTest:
//   AFatalErrorDuringTheInstallationEndsAtOnceWithoutTheHooks.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace zr::state {

// What the installation thread is given.
struct Package {
    // The file in the run directory that the download wrote: zrvideo.zip, or the free name that
    // automatic renaming took beside a stale one that could not be deleted.
    std::string name;
    std::int32_t bytes = 0;         // received, as the completion test counted them
    bool start_application = true;  // false in the elevated helper
};

// What the installation thread runs. The product's ends the run and does not return.
using Installation = void (*)(const Package& package);

// Names the installation; start-up does, before the windows open. UI thread.
void set_installation(Installation installation);

// The one way to start the installation thread. Taken before the download object is read and
// held for the completion test: meanwhile the exit hook can't release that object, and what it
// starts, the end of the run waits for. Any thread; it waits only for another holder.
class InstallationStart {
  public:
    InstallationStart();
    ~InstallationStart() = default;
    InstallationStart(const InstallationStart&) = delete;
    InstallationStart& operator=(const InstallationStart&) = delete;

    // False before the update state exists, once the end of the run has begun, and while an
    // installation runs.
    explicit operator bool() const { return open_; }

    // Hands the package to the installation thread; false when there is no thread for it.
    bool start(Package package);

  private:
    std::unique_lock<std::mutex> lock_;
    bool open_ = false;
};

// The bytes of the package being installed, while the installation thread runs. Any thread.
std::optional<std::int32_t> bytes_being_installed();

// Start-up, once the event loop has ended: from here on no installation starts, and one that runs
// is waited for, the UI thread taking messages meanwhile; the product's ends the run there. UI
// thread.
void wait_for_installation();

// An installation may start only while the update state exists: create_update_state() opens the
// start, the exit hook closes it. Any thread.
void open_installation_start();
void close_installation_start();

}  // namespace zr::state
