#include "install/extraction.h"

#include <algorithm>
#include <map>
#include <optional>
#include <thread>

#include "install/entry_names.h"
#include "install/test_seam.h"
#include "install/zip_time.h"
#include "platform/elevation.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/random.h"
#include "platform/run_log.h"

namespace zr::install {
namespace {

using platform::kSeparator;
using platform::PathKind;

constexpr char kOwnPrefix[] = "~zr";
constexpr std::size_t kWriteBuffer = 256 * 1024;
// Files are written by this many threads at once; more gains little on two to four cores.
constexpr std::size_t kWorkers = 4;

std::string fold(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return s;
}

// Two names for one file: on Windows letters' case does not tell files apart.
std::string name_key(const std::string& path) {
    return platform::kCaseBlindNames ? fold(path) : path;
}

std::string parent_of(const std::string& path) {
    const std::size_t cut = path.find_last_of(kSeparator);
    return cut == std::string::npos ? std::string() : path.substr(0, cut);
}

bool ends_with_separator(const std::string& s) {
    return !s.empty() && (s.back() == kSeparator || s.back() == '/');
}

bool nothing_planned(const std::string&) {
    return false;
}

// The levels of a folder that do not exist yet, outermost first, found by walking up from it:
// the walk ends at a folder that exists, at one that is_planned says will be made before it, at
// a drive ("C:") or the root, or where the path is no longer than floor (a folder it never goes
// above). A file where a level belongs is an error.
template <typename Planned>
Status missing_levels(const std::string& path, std::size_t floor, const Planned& is_planned,
                      std::vector<std::string>& missing) {
    missing.clear();
    for (std::string level = path; level.size() > floor; level = parent_of(level)) {
        if (is_planned(level)) {
            break;
        }
        const auto kind = platform::path_kind(level);
        if (kind == PathKind::kDirectory) {
            break;
        }
        if (kind == PathKind::kFile) {
            return Status(ErrorKind::kIo, "a file stands where the folder " + level + " belongs");
        }
        if (level.size() == 2 && level[1] == ':') {
            break;
        }
        missing.push_back(level);
    }
    std::reverse(missing.begin(), missing.end());
    return {};
}

bool exists(const std::string& path) {
    return platform::path_kind(path) != PathKind::kNone;
}

// Each run's names count from a number of its own: a replaced file that an earlier run gave the
// system to delete at the next restart keeps its name until then, and a later run that took the
// name again would lose its own file to that deletion.
unsigned first_name_number() noexcept {
    return static_cast<unsigned>(platform::system_random());
}

// The folders whose names a walk changed: each target's, and the parent of each folder made.
std::vector<std::string> folders_of(const std::vector<std::string>& targets,
                                    const std::vector<std::string>& made) {
    std::set<std::string> folders;
    for (const std::string& t : targets) {
        folders.insert(parent_of(t));
    }
    for (const std::string& m : made) {
        folders.insert(parent_of(m));
    }
    folders.erase(std::string());
    return {folders.begin(), folders.end()};
}

// The renames in these folders through to the disk before the journal says the next thing.
// NTFS carries them in its log with the journal's own flush; FAT32 and exFAT write a folder's
// names when that folder is flushed. file_system: the name, for the log; false when the
// renames can't be promised to be on the disk (a flush refused, the file system unknown).
bool make_renames_durable(const std::string& destination, const std::vector<std::string>& folders,
                          std::string& file_system) {
    platform::FileSystem fs;
    const Status known = platform::file_system_of(destination, fs);
    file_system = known.ok() ? fs.name : std::string("unknown");
    if (known.ok() && fs.logs_renames) {
        return true;
    }
    bool durable = true;
    for (const std::string& folder : folders) {
        durable = platform::flush_folder(folder).ok() && durable;
    }
    return durable;
}

// Collects writes into one buffer so that small pieces cost no system call each; every write
// first asks the verdict for room.
class BufferedWriter {
  public:
    BufferedWriter(platform::File& file, Verdict* verdict) : file_(file), verdict_(verdict) {
        buffer_.reserve(kWriteBuffer);
    }
    Status add(std::span<const std::uint8_t> data) {
        if (buffer_.size() + data.size() > kWriteBuffer) {
            if (Status flushed = flush(); !flushed.ok()) {
                return flushed;
            }
            if (data.size() >= kWriteBuffer) {
                return write(data);
            }
        }
        buffer_.insert(buffer_.end(), data.begin(), data.end());
        return {};
    }
    Status flush() {
        if (buffer_.empty()) {
            return {};
        }
        Status written = write(buffer_);
        buffer_.clear();
        return written;
    }

  private:
    Status write(std::span<const std::uint8_t> data) {
        if (verdict_ != nullptr && !verdict_->admit(data.size())) {
            return Status(ErrorKind::kCancelled, "unpacking stopped: the package failed its check");
        }
        return file_.write(data);
    }

    platform::File& file_;
    Verdict* verdict_;
    std::vector<std::uint8_t> buffer_;
};

// A replaced file is let go without waiting: a running image can't be deleted however long we
// wait, and the journal keeps its name for the next start meanwhile.
bool let_go(const std::string& aside) {
    if (!exists(aside)) {
        return true;
    }
    return platform::delete_file(aside).ok() ||
           (platform::set_normal_attributes(aside).ok() && platform::delete_file(aside).ok());
}

}  // namespace

namespace testing {
namespace {
std::atomic<PhaseHook> phase_hook{nullptr};
}  // namespace

void set_phase_hook(PhaseHook hook) {
    phase_hook.store(hook);
}

void reach(Phase phase) {
    if (PhaseHook hook = phase_hook.load()) {
        hook(phase);
    }
}
}  // namespace testing

void Verdict::decide(bool passed) {
    {
        std::lock_guard lock(mutex_);
        state_.store(passed ? kPassed : kRejected);
    }
    decided_.notify_all();
}

bool Verdict::admit(std::uint64_t bytes) {
    const int now = state_.load();
    if (now != kPending) {
        return now == kPassed;
    }
    std::unique_lock lock(mutex_);
    decided_.wait(
        lock, [&] { return state_.load() != kPending || admitted_ + bytes <= kUncheckedBudget; });
    if (state_.load() == kPending) {
        admitted_ += bytes;
    }
    return state_.load() != kRejected;
}

Status retry_while_busy(const std::function<Status()>& call, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto pause = std::chrono::milliseconds(10);
    for (;;) {
        Status done = call();
        if (done.ok() || !platform::is_busy(done) || std::chrono::steady_clock::now() >= deadline) {
            return done;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(500));
    }
}

Status create_folder_levels(const std::string& path, std::vector<std::string>* made) {
    std::string p = path;
    while (p.size() > 1 && ends_with_separator(p)) {
        p.pop_back();
    }
    std::vector<std::string> missing;
    if (Status found = missing_levels(p, 0, nothing_planned, missing); !found.ok()) {
        return found;
    }
    for (const std::string& level : missing) {
        if (Status created = platform::create_directory(level); !created.ok()) {
            return created;
        }
        if (made) {
            made->push_back(level);
        }
    }
    return {};
}

// The commit's walk, one state at a time.
Status step_forward(StagedFile& f, std::chrono::milliseconds busy) {
    switch (f.stage) {
        case Stage::kNamed:
            return Status(ErrorKind::kIo, "nothing staged for " + f.target);
        case Stage::kWritten:
            if (f.aside.empty()) {
                if (Status placed = retry_while_busy(
                        [&] { return platform::move_file(f.staged, f.target); }, busy);
                    !placed.ok()) {
                    return placed;
                }
                f.stage = Stage::kPlaced;
                return {};
            }
            // Read-only would keep the old file from being replaced.
            (void)platform::set_normal_attributes(f.target);
            f.stage = Stage::kFreed;
            return {};
        case Stage::kFreed: {
            // Between the two moves there is no file at the target: the running zrupdater.exe,
            // which the repair at logon and the next start need, among them. So the new copy is
            // waited for first (a scanner may hold it), and the two moves follow back to back.
            const Status aside = retry_while_busy(
                [&] {
                    if (Status free = platform::check_movable(f.staged); !free.ok()) {
                        return free;
                    }
                    return platform::move_file(f.target, f.aside);
                },
                busy);
            if (!aside.ok()) {
                return aside;
            }
            f.stage = Stage::kAside;
            return {};
        }
        case Stage::kAside:
            if (Status placed =
                    retry_while_busy([&] { return platform::move_file(f.staged, f.target); }, busy);
                !placed.ok()) {
                return placed;
            }
            f.stage = Stage::kPlaced;
            return {};
        case Stage::kPlaced:
            if (!f.aside.empty() && !let_go(f.aside)) {
                return Status(ErrorKind::kIo, "deleting " + f.aside);
            }
            f.stage = Stage::kDone;
            return {};
        case Stage::kDone:
            return {};
    }
    return {};
}

// The undo's walk: the same states, back.
Status step_back(StagedFile& f, std::chrono::milliseconds busy) {
    switch (f.stage) {
        case Stage::kNamed:
            if (exists(f.staged)) {
                return retry_while_busy([&] { return platform::delete_file(f.staged); }, busy);
            }
            return {};
        case Stage::kWritten:
            if (Status deleted =
                    retry_while_busy([&] { return platform::delete_file(f.staged); }, busy);
                !deleted.ok() && exists(f.staged)) {
                return deleted;
            }
            f.stage = Stage::kNamed;
            return {};
        case Stage::kFreed:
            if (exists(f.target)) {
                if (Status restored = platform::set_attributes(f.target, f.old_attributes);
                    !restored.ok()) {
                    return restored;
                }
            }
            f.stage = Stage::kWritten;
            return {};
        case Stage::kAside:
            // The target is free here; a name already there can only be ours.
            if (exists(f.target)) {
                if (Status deleted =
                        retry_while_busy([&] { return platform::delete_file(f.target); }, busy);
                    !deleted.ok()) {
                    return deleted;
                }
            }
            if (Status back =
                    retry_while_busy([&] { return platform::move_file(f.aside, f.target); }, busy);
                !back.ok()) {
                return back;
            }
            f.stage = Stage::kFreed;
            return {};
        case Stage::kPlaced:
            // The new file goes back under its staged name rather than away: the updater that
            // repairs may be running from it (a package's new updater), and a running image can
            // be renamed, not deleted. It is deleted as a staged file, once it no longer runs.
            // A folder there is not ours to move.
            if (platform::path_kind(f.target) == PathKind::kDirectory) {
                return Status(ErrorKind::kIo, "a folder stands where " + f.target + " was put");
            }
            if (Status back =
                    retry_while_busy([&] { return platform::move_file(f.target, f.staged); }, busy);
                !back.ok() && exists(f.target)) {
                return back;
            }
            f.stage = f.aside.empty() ? Stage::kWritten : Stage::kAside;
            return {};
        case Stage::kDone:
            return Status(ErrorKind::kIo, "committed: " + f.target + " cannot be undone");
    }
    return {};
}

Extraction::Extraction(const ByteSource& source, const ZipArchive& archive, std::string destination,
                       ExtractOptions options)
    : source_(source),
      archive_(archive),
      destination_(std::move(destination)),
      options_(std::move(options)),
      next_name_(first_name_number()) {
    while (destination_.size() > 1 && ends_with_separator(destination_)) {
        destination_.pop_back();
    }
}

Extraction::~Extraction() {
    if (!settled_) {
        undo();
    }
}

std::string Extraction::free_name(const std::string& folder, const char* suffix) {
    for (;;) {
        std::string name = folder + kSeparator + kOwnPrefix + std::to_string(next_name_++) + suffix;
        if (!std::binary_search(taken_.begin(), taken_.end(), fold(name)) && !exists(name)) {
            return name;
        }
    }
}

std::string Extraction::relative(const std::string& path) const {
    std::string rel = path.substr(destination_.size() + 1);
    std::replace(rel.begin(), rel.end(), kSeparator, '/');
    return rel;
}

bool Extraction::is_planned_folder(const std::string& path) const {
    return planned_folders_.count(name_key(path)) != 0;
}

// The folder's missing levels, outermost first, as the staging will make them.
Status Extraction::plan_folder(const std::string& path, std::vector<std::string>& folders) {
    std::vector<std::string> missing;
    const auto planned = [this](const std::string& level) { return is_planned_folder(level); };
    if (Status found = missing_levels(path, destination_.size(), planned, missing); !found.ok()) {
        return found;
    }
    for (const std::string& level : missing) {
        folders.push_back(level);
        planned_folders_.insert(name_key(level));
    }
    return {};
}

// Every target, folder and staged name, decided before anything is written, so that the
// journal can name them all first.
Status Extraction::plan(std::vector<std::string>& folders) {
    std::vector<std::vector<std::string>> parts(archive_.entries.size());
    for (std::size_t i = 0; i < archive_.entries.size(); ++i) {
        if (Status named = entry_components(archive_.entries[i], parts[i]); !named.ok()) {
            return named;
        }
        taken_.push_back(fold(destination_ + kSeparator + join_components(parts[i])));
    }
    std::sort(taken_.begin(), taken_.end());
    std::map<std::string, std::size_t> file_of_target;
    for (std::size_t i = 0; i < archive_.entries.size(); ++i) {
        const ZipEntry& e = archive_.entries[i];
        if (parts[i].empty()) {
            continue;  // "./": the destination itself
        }
        const std::string target = destination_ + kSeparator + join_components(parts[i]);
        if (e.is_folder()) {
            if (Status planned = plan_folder(target, folders); !planned.ok()) {
                return planned;
            }
            continue;
        }
        // No folder is made for a file entry: it must exist or come from an earlier folder entry.
        const std::string parent = parent_of(target);
        if (platform::path_kind(parent) != PathKind::kDirectory && !is_planned_folder(parent)) {
            return Status(ErrorKind::kIo, "no folder for " + target);
        }
        if (platform::path_kind(target) == PathKind::kDirectory || is_planned_folder(target)) {
            return Status(ErrorKind::kIo, "a folder stands where the file " + target + " belongs");
        }
        Write write{&e, target, free_name(parent, kStagedSuffix)};
        // A later entry of the same name wins: the earlier one is still written (its data must
        // hold), then let go before the moves.
        const auto [it, fresh] = file_of_target.emplace(name_key(target), files_.size());
        if (fresh) {
            files_.push_back(StagedFile{target, write.staged, {}, 0, Stage::kNamed});
        } else {
            superseded_.push_back(files_[it->second].staged);
            files_[it->second].target = target;
            files_[it->second].staged = write.staged;
        }
        writes_.push_back(std::move(write));
    }
    return {};
}

Status Extraction::write_journal_staging(const std::vector<std::string>& folders) {
    // Named before it exists, so that its repair at the next logon is registered first: there
    // is never a journal that no logon would repair.
    journal_path_ = free_name(destination_, kJournalSuffix);
    journal_name_ = journal_path_.substr(destination_.size() + 1);
    if (options_.repair_at_logon) {
        options_.repair_at_logon(journal_name_, true);
        repair_registered_ = true;
    }
    if (Status created = journal_.create(journal_path_); !created.ok()) {
        journal_path_.clear();
        return created;
    }
    std::vector<std::string> rel_folders;
    for (const std::string& f : folders) {
        rel_folders.push_back(relative(f));
    }
    std::vector<JournalFile> staged;
    for (const Write& w : writes_) {
        staged.push_back(JournalFile{relative(w.target), relative(w.staged), {}, 0});
    }
    return journal_.write_staging(rel_folders, staged);
}

Status Extraction::stage() {
    if (Status made = create_folder_levels(destination_, &made_destination_); !made.ok()) {
        return made;
    }
    std::vector<std::string> folders;
    if (Status planned = plan(folders); !planned.ok()) {
        return planned;
    }
    if (Status journalled = write_journal_staging(folders); !journalled.ok()) {
        return journalled;
    }
    for (const std::string& folder : folders) {
        if (Status created = platform::create_directory(folder); !created.ok()) {
            return created;
        }
        made_folders_.push_back(folder);
    }
    testing::reach(testing::Phase::kStaging);

    // The files' data is written by several workers, each to its own staged file.
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex first_failure_lock;
    Status first_failure;
    auto work = [&]() noexcept {
        for (;;) {
            const std::size_t k = next.fetch_add(1);
            if (k >= writes_.size() || failed.load()) {
                return;
            }
            Status written;
            try {
                written = write_file(writes_[k], failed);
            } catch (const std::exception& ex) {
                written = Status(ErrorKind::kIo, std::string("unpacking: ") + ex.what());
            }
            if (!written.ok()) {
                std::lock_guard lock(first_failure_lock);
                if (!failed.exchange(true)) {
                    first_failure = std::move(written);
                }
                return;
            }
        }
    };
    const unsigned helpers = static_cast<unsigned>(
        std::min<std::size_t>(kWorkers - 1, writes_.size() > 1 ? writes_.size() - 1 : 0));
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < helpers; ++t) {
        threads.emplace_back(work);
    }
    work();
    for (auto& t : threads) {
        t.join();
    }
    if (!first_failure.ok()) {
        return first_failure;
    }
    for (StagedFile& f : files_) {
        f.stage = Stage::kWritten;
    }
    return {};
}

Status Extraction::write_file(const Write& w, const std::atomic<bool>& failed) {
    platform::File file;
    if (Status created = platform::File::create_new(w.staged, file); !created.ok()) {
        return created;
    }
    BufferedWriter writer(file, options_.verdict);
    Status written =
        decode_entry(source_, *w.entry, [&](std::span<const std::uint8_t> piece) -> Status {
            if ((options_.verdict != nullptr && options_.verdict->rejected()) || failed.load()) {
                return Status(ErrorKind::kCancelled, "unpacking stopped");
            }
            return writer.add(piece);
        });
    if (written.ok()) {
        written = writer.flush();
    }
    if (written.ok()) {
        written = file.set_times(entry_times(*w.entry));
    }
    // Through to the disk before the journal can say committed: after a power cut, a committed
    // journal then means exactly the new tree.
    if (written.ok()) {
        written = file.flush();
    }
    Status closed = file.close();
    if (!written.ok()) {
        return written;
    }
    return closed;
}

std::vector<std::string> Extraction::changed_folders() const {
    std::vector<std::string> targets;
    for (const StagedFile& f : files_) {
        targets.push_back(f.target);
    }
    std::vector<std::string> made = made_folders_;
    made.insert(made.end(), made_destination_.begin(), made_destination_.end());
    return folders_of(targets, made);
}

Status Extraction::commit() {
    if (options_.verdict != nullptr && options_.verdict->rejected()) {
        undo();
        return Status(ErrorKind::kCancelled, "unpacking stopped");
    }
    const auto busy = options_.busy_limit;
    for (const std::string& staged : superseded_) {
        if (Status deleted = retry_while_busy([&] { return platform::delete_file(staged); }, busy);
            !deleted.ok()) {
            undo();
            return deleted;
        }
    }
    superseded_.clear();
    // Every aside name is chosen, and every replaced file's attributes read, before the journal
    // says what the moves will be.
    std::vector<JournalFile> moves;
    for (StagedFile& f : files_) {
        if (platform::path_kind(f.target) == PathKind::kFile) {
            if (Status read = platform::get_attributes(f.target, f.old_attributes); !read.ok()) {
                undo();
                return read;
            }
            f.aside = free_name(parent_of(f.target), kAsideSuffix);
        }
        moves.push_back(JournalFile{relative(f.target), relative(f.staged),
                                    f.aside.empty() ? std::string() : relative(f.aside),
                                    f.old_attributes});
    }
    if (Status recorded = journal_.write_commit(moves); !recorded.ok()) {
        undo();
        return recorded;
    }
    moving_ = true;
    testing::reach(testing::Phase::kCommit);
    for (StagedFile& f : files_) {
        while (f.stage != Stage::kPlaced) {
            if (Status stepped = step_forward(f, busy); !stepped.ok()) {
                undo();
                return stepped;
            }
        }
    }
    testing::reach(testing::Phase::kMoved);
    std::string file_system;
    if (!make_renames_durable(destination_, changed_folders(), file_system)) {
        runlog::write("the run directory's file system (" + file_system +
                      ") can't promise that the renames reach the disk before the journal's "
                      "committed mark");
    }
    if (Status marked = journal_.write_committed(); !marked.ok()) {
        // Written perhaps, but not surely on the disk: a later start could take it for done
        // while the undo below leaves files to put back. Cut back to before it, the undo is
        // safe; where even that fails the mark may stand, and so does the new tree, every file
        // of it in place and checked.
        const Status cut = journal_.cut_back();
        if (cut.ok()) {
            undo();
            return marked;
        }
        runlog::write("the journal's committed mark could not be made sure (" + marked.message() +
                      ") nor taken back (" + cut.message() +
                      "): the installation stands, every new file is in place");
    }
    settled_ = true;
    // Only now are the replaced files let go; one still running goes at the restart, and its
    // name stays in the journal for the next start.
    bool all_gone = true;
    for (StagedFile& f : files_) {
        if (!step_forward(f, busy).ok()) {
            all_gone = false;
            (void)platform::delete_at_reboot(f.aside);
        }
    }
    end_journal(all_gone);
    made_folders_.clear();
    made_destination_.clear();
    return {};
}

void Extraction::end_journal(bool remove) noexcept {
    if (journal_.open()) {
        (void)journal_.close();
    }
    if (!journal_path_.empty()) {
        // Left for the next start, and so is the repair at the next logon.
        if (!remove || (!platform::delete_file(journal_path_).ok() && exists(journal_path_))) {
            return;
        }
        journal_path_.clear();
    }
    if (repair_registered_) {
        repair_registered_ = false;
        try {
            options_.repair_at_logon(journal_name_, false);
        } catch (...) {
        }
    }
}

void Extraction::undo() noexcept {
    settled_ = true;
    testing::reach(testing::Phase::kUndo);
    const auto busy = options_.busy_limit;
    bool all_undone = true;
    try {
        const std::vector<std::string> folders = changed_folders();
        for (auto it = files_.rbegin(); it != files_.rend(); ++it) {
            for (;;) {
                const Stage was = it->stage;
                if (!step_back(*it, busy).ok()) {
                    all_undone = false;
                    break;
                }
                if (was == Stage::kNamed) {
                    break;
                }
            }
        }
        for (const std::string& staged : superseded_) {
            if (exists(staged) &&
                !retry_while_busy([&] { return platform::delete_file(staged); }, busy).ok()) {
                all_undone = false;
            }
        }
        // A staged file that was begun for an entry a later one replaces is in writes_ only.
        for (const Write& w : writes_) {
            if (exists(w.staged) &&
                !retry_while_busy([&] { return platform::delete_file(w.staged); }, busy).ok()) {
                all_undone = false;
            }
        }
        for (auto it = made_folders_.rbegin(); it != made_folders_.rend(); ++it) {
            (void)platform::remove_directory(*it);
        }
        // The names put back reach the disk before the journal that says how goes.
        std::string file_system;
        if (all_undone && moving_ && !journal_path_.empty()) {
            (void)make_renames_durable(destination_, folders, file_system);
        }
        end_journal(all_undone);
        for (auto it = made_destination_.rbegin(); it != made_destination_.rend(); ++it) {
            (void)platform::remove_directory(*it);
        }
        put_back_ = all_undone;
    } catch (...) {
        // Out of memory while putting things back: the journal, if any, stays for the next start.
    }
    files_.clear();
    superseded_.clear();
    made_folders_.clear();
    made_destination_.clear();
}

namespace {

std::string full_path(const std::string& folder, const std::string& rel) {
    std::string path = folder + kSeparator + rel;
    std::replace(path.begin() + static_cast<std::ptrdiff_t>(folder.size()), path.end(), '/',
                 kSeparator);
    return path;
}

// Where a cut-off commit left a file, read off the disk. The moves are single steps, so the
// names present tell it apart; none when they tell a state that our steps never leave.
std::optional<Stage> observed_stage(const StagedFile& f) {
    if (!f.aside.empty()) {
        if (exists(f.aside)) {
            return exists(f.staged) ? Stage::kAside : Stage::kPlaced;
        }
        // Not moved aside yet: the old file is the target, its attributes perhaps cleared. With
        // the target gone too, the old copy is lost (deleted at a restart under a name that an
        // earlier run had given to the system): the new copy is all that is left of the file.
        if (!exists(f.target)) {
            return std::nullopt;
        }
        return Stage::kFreed;
    }
    if (exists(f.staged)) {
        return Stage::kWritten;
    }
    return exists(f.target) ? Stage::kPlaced : Stage::kNamed;
}

Status recover_journal(const std::string& folder, const std::string& path,
                       std::chrono::milliseconds busy) {
    // Held to the end of the walk: another updater that starts meanwhile (the repair at logon
    // beside the application's own start) leaves it to us, as we leave to it a journal that it
    // holds, or that a running installation still writes.
    platform::File file;
    if (Status opened = platform::File::open_alone(path, file); !opened.ok()) {
        return exists(path) ? opened : Status();  // gone: the other one has finished it
    }
    JournalContent journal;
    if (Status read = read_journal(file, journal); !read.ok()) {
        return Status(read.kind(), path + ": " + read.error().detail, read.error().os_code);
    }
    if (journal.state == JournalState::kForeign) {
        return {};
    }
    const bool committed = journal.state == JournalState::kCommitted;
    std::vector<std::string> lost;  // targets whose old copy is gone: their new copy stays
    std::vector<StagedFile> moves;
    for (const JournalFile& m : journal.moves) {
        StagedFile f{full_path(folder, m.target), full_path(folder, m.staged),
                     m.aside.empty() ? std::string() : full_path(folder, m.aside), m.old_attributes,
                     Stage::kPlaced};
        if (!committed) {
            const std::optional<Stage> seen = observed_stage(f);
            if (!seen) {
                lost.push_back(f.target);
                continue;
            }
            f.stage = *seen;
        }
        moves.push_back(std::move(f));
    }
    testing::reach(testing::Phase::kRecovery);
    bool finished = lost.empty();
    if (committed) {
        // The new tree is in place: only the replaced files are left to let go.
        for (StagedFile& f : moves) {
            finished = step_forward(f, busy).ok() && finished;
        }
    } else {
        for (auto it = moves.rbegin(); it != moves.rend(); ++it) {
            while (it->stage != Stage::kNamed) {
                if (!step_back(*it, busy).ok()) {
                    finished = false;
                    break;
                }
            }
        }
    }
    std::vector<std::string> targets;
    for (const JournalFile& s : journal.staged) {
        const std::string target = full_path(folder, s.target);
        targets.push_back(target);
        if (std::find(lost.begin(), lost.end(), target) != lost.end()) {
            continue;
        }
        const std::string staged = full_path(folder, s.staged);
        if (exists(staged) &&
            !retry_while_busy([&] { return platform::delete_file(staged); }, busy).ok()) {
            finished = false;
        }
    }
    std::vector<std::string> made;
    if (!committed) {
        for (auto it = journal.folders.rbegin(); it != journal.folders.rend(); ++it) {
            made.push_back(full_path(folder, *it));
            (void)platform::remove_directory(made.back());
        }
    }
    if (!lost.empty()) {
        return Status(ErrorKind::kIo, path + ": the replaced file " + lost.front() +
                                          " is gone and so is its old copy; its new copy stays");
    }
    if (!finished) {
        return Status(ErrorKind::kIo, path + ": a file it names could not be put back or let go");
    }
    // The names put back reach the disk before the journal that says how goes.
    std::string file_system;
    (void)make_renames_durable(folder, folders_of(targets, made), file_system);
    // Whoever opens it between the close and the deletion finds everything done already.
    (void)file.close();
    return platform::delete_file(path);
}

}  // namespace

Status list_journals(const std::string& folder, std::vector<std::string>& names) {
    names.clear();
    std::vector<std::string> all;
    if (Status listed = platform::list_directory(folder, all); !listed.ok()) {
        return listed;
    }
    for (std::string& name : all) {
        if (is_own_name(name, kJournalSuffix)) {
            names.push_back(std::move(name));
        }
    }
    std::sort(names.begin(), names.end());
    return {};
}

Status recover(const std::string& folder, std::chrono::milliseconds busy_limit,
               std::vector<std::string>* left) {
    if (left != nullptr) {
        left->clear();
    }
    std::vector<std::string> journals;
    if (Status listed = list_journals(folder, journals); !listed.ok()) {
        return listed;
    }
    if (journals.empty()) {
        return {};
    }
    // Without the right to write here every step would fail as access denied, which passes on
    // its own only when a scanner causes it: waiting would hold the journal for hours.
    if (Status writable = platform::check_write_access(folder); !writable.ok()) {
        if (left != nullptr) {
            *left = journals;
        }
        return Status(
            writable.kind(),
            "the run directory can't be written, nothing was put right: " + writable.error().detail,
            writable.error().os_code);
    }
    Status first_failure;
    for (const std::string& name : journals) {
        Status recovered = recover_journal(folder, folder + kSeparator + name, busy_limit);
        if (!recovered.ok()) {
            if (left != nullptr) {
                left->push_back(name);
            }
            if (first_failure.ok()) {
                first_failure = std::move(recovered);
            }
        }
    }
    return first_failure;
}

}  // namespace zr::install
