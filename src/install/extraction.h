// Unpacking with staging: every file entry goes to a staged name beside its target; only when
// all have been written are they moved into place, keeping each replaced file aside until all
// moves are done. A journal in the destination says what is under way, so that a run cut off at
// any point is undone or finished by recover(). Any failure puts the destination back as it was.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "install/byte_source.h"
#include "install/journal.h"
#include "install/zip_archive.h"
#include "platform/error.h"

namespace zr::install {

// Unpacked bytes that may be on disk before the package check has said yes.
inline constexpr std::uint64_t kUncheckedBudget = 64u << 20;

// The package check's verdict as the staging sees it. Until it comes, the writers put at most
// the budget on disk and then wait for it; a package that fails the check has cost no more,
// whatever its entries would inflate to.
class Verdict {
  public:
    void decide(bool passed);
    // Waits while there is no verdict yet and `bytes` more would go past the budget. False once
    // the package has failed the check.
    bool admit(std::uint64_t bytes);
    bool rejected() const { return state_.load() == kRejected; }

  private:
    enum : int { kPending, kPassed, kRejected };
    std::atomic<int> state_{kPending};
    std::mutex mutex_;
    std::condition_variable decided_;
    std::uint64_t admitted_ = 0;  // guarded by mutex_
};

struct ExtractOptions {
    // How long a target that another process holds (just killed, a virus scanner) is retried.
    std::chrono::milliseconds busy_limit{10000};
    // Set when the staging runs beside the package check: its verdict and its budget.
    Verdict* verdict = nullptr;
    // Told the journal's name and true before the journal is made, and false once it is gone,
    // so that the run can be registered for a repair at the next logon in between. One value
    // per journal: two installations in one folder each keep their own.
    std::function<void(const std::string& journal, bool on)> repair_at_logon;
};

// How far one staged file has come. The commit walks it forward, its undo walks it back over
// the same states; recovery finds where a cut-off run left it and walks on from there.
enum class Stage : std::uint8_t {
    kNamed,    // its names are chosen; a staged file may have been begun
    kWritten,  // the staged file holds the new data, flushed; the target is untouched
    kFreed,    // the target's read-only, hidden and system attributes are cleared for its move
    kAside,    // the replaced file is under its aside name; the target is free
    kPlaced,   // the new file is the target; the replaced one still waits aside
    kDone,     // committed and the replaced file let go: nothing left to undo
};

struct StagedFile {
    std::string target;
    std::string staged;  // ~zrN.new beside the target
    std::string aside;   // ~zrN.old beside it for the replaced file; empty when there is none
    std::uint32_t old_attributes = 0;
    Stage stage = Stage::kNamed;
};

class Extraction {
  public:
    // destination: an existing or missing folder, with or without a trailing separator.
    Extraction(const ByteSource& source, const ZipArchive& archive, std::string destination,
               ExtractOptions options = {});
    ~Extraction();  // undoes everything unless committed
    Extraction(const Extraction&) = delete;
    Extraction& operator=(const Extraction&) = delete;

    // Journal written, folders made, files written to staged names; nothing existing touched.
    Status stage();
    // Moves every staged file into place; on failure everything is put back.
    Status commit();
    // After a failed stage or commit: whether everything could be put back. When not, the
    // journal stays, and the next start's recovery finishes the roll-back.
    bool put_back() const { return put_back_; }

  private:
    struct Write {
        const ZipEntry* entry;
        std::string target;
        std::string staged;
    };

    Status plan(std::vector<std::string>& folders);
    Status plan_folder(const std::string& path, std::vector<std::string>& folders);
    bool is_planned_folder(const std::string& path) const;
    Status write_journal_staging(const std::vector<std::string>& folders);
    Status write_file(const Write& write, const std::atomic<bool>& failed);
    // Where this run's renames, creations and deletions of names happen.
    std::vector<std::string> changed_folders() const;
    std::string free_name(const std::string& folder, const char* suffix);
    std::string relative(const std::string& path) const;
    // Walks every file back to kNamed and removes what was made; the journal goes only when
    // everything could be put back.
    void undo() noexcept;
    void end_journal(bool remove) noexcept;

    const ByteSource& source_;
    const ZipArchive& archive_;
    std::string destination_;
    ExtractOptions options_;
    std::vector<std::string> made_destination_;  // levels of the destination itself
    std::set<std::string> planned_folders_;      // by name_key
    std::vector<std::string> made_folders_;
    std::vector<Write> writes_;            // every file entry, in archive order
    std::vector<StagedFile> files_;        // one per target: the last entry of that name
    std::vector<std::string> superseded_;  // staged names of entries a later one replaces
    std::vector<std::string> taken_;       // folded targets, which our names must avoid
    JournalWriter journal_;
    std::string journal_path_;
    std::string journal_name_;  // its file name, which its repair at the next logon goes by
    bool repair_registered_ = false;
    unsigned next_name_;    // counts from a number of this run's own
    bool moving_ = false;   // the commit record is written: moves may have begun
    bool settled_ = false;  // committed or undone: the destructor has nothing left to undo
    bool put_back_ = false;
};

// One step of a staged file's walk; on failure the stage stays where it was. Busy targets are
// retried for up to busy_limit.
Status step_forward(StagedFile& file, std::chrono::milliseconds busy_limit);
Status step_back(StagedFile& file, std::chrono::milliseconds busy_limit);

// The file names of our journals in the folder, in order; fails when the folder can't be listed.
Status list_journals(const std::string& folder, std::vector<std::string>& names);

// Finishes what the journals in the folder say a cut-off run left: undone while its moves were
// under way, its clean-up done once it had committed. Touches nothing but what a journal names.
// Ok when no journal of ours is left. Fails, and does nothing, when the folder can't be listed
// or, with a journal in it, can't be written (a protected folder without administrator rights:
// nothing to wait for). A journal that cannot be finished (a file held, a journal another
// updater still writes, one that lists a state our own steps never leave) stays for the next
// try, with what it needs. left: the file names of the journals that stay.
Status recover(const std::string& folder, std::chrono::milliseconds busy_limit,
               std::vector<std::string>* left = nullptr);

// Calls again, with growing pauses, while the failure is one that passes on its own (a file held
// by another process), for up to limit.
Status retry_while_busy(const std::function<Status()>& call, std::chrono::milliseconds limit);

// The destination's parts, each missing one made in turn from the outermost inwards.
Status create_folder_levels(const std::string& path, std::vector<std::string>* made);

}  // namespace zr::install
