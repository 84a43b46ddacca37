// Where tests and benchmarks look into an installation: a hook told of each phase as it begins,
// on the thread that runs it. The product never sets one; unset, a phase costs one atomic load.
#pragma once

#include <cstdint>

namespace zr::install::testing {

enum class Phase : std::uint8_t {
    kTaskkill,  // before the running application is ended
    kCheck,     // the package check begins (on its own thread, beside the staging)
    kStaging,   // the journal and the folders are made; the staged files are about to be written
    kCommit,    // before the first move
    kMoved,     // after the last move
    kBox,       // before the result box
    kRecovery,  // a cut-off run's journal is read and its files looked at; the walk comes next
    kUndo,      // an installation's moves and files are about to be walked back
};

using PhaseHook = void (*)(Phase);
void set_phase_hook(PhaseHook hook);

// Called by the installation.
void reach(Phase phase);

}  // namespace zr::install::testing
