#include "install/extraction.h"

#include <algorithm>
#include <map>
#include <thread>

#include "install/entry_names.h"
#include "install/test_seam.h"
#include "install/zip_time.h"
#include "platform/files.h"
#include "platform/paths.h"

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

bool exists(const std::string& path) {
    return platform::path_kind(path) != PathKind::kNone;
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
            if (Status s = flush(); !s) {
                return s;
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
        Status s = write(buffer_);
        buffer_.clear();
        return s;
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
    return platform::delete_file(aside) ||
           (platform::set_normal_attributes(aside) && platform::delete_file(aside));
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
    decided_.wait(lock, [&] { return state_.load() != kPending || admitted_ + bytes <= budget_; });
    if (state_.load() == kPending) {
        admitted_ += bytes;
    }
    return state_.load() != kRejected;
}

Status retry_while_busy(const std::function<Status()>& call, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto pause = std::chrono::milliseconds(10);
    for (;;) {
        Status s = call();
        if (s || !platform::is_busy(s) || std::chrono::steady_clock::now() >= deadline) {
            return s;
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
    if (p.empty() || platform::path_kind(p) == PathKind::kDirectory) {
        return {};
    }
    std::vector<std::string> missing;
    for (std::string level = p; !level.empty(); level = parent_of(level)) {
        const auto kind = platform::path_kind(level);
        if (kind == PathKind::kDirectory) {
            break;
        }
        if (kind == PathKind::kFile) {
            return Status(ErrorKind::kIo, "a file stands where the folder " + level + " belongs");
        }
        // A drive ("C:") or the root ends the walk.
        if (level.size() == 2 && level[1] == ':') {
            break;
        }
        missing.push_back(level);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (Status s = platform::create_directory(*it); !s) {
            return s;
        }
        if (made) {
            made->push_back(*it);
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
                if (Status s = retry_while_busy(
                        [&] { return platform::move_file(f.staged, f.target); }, busy);
                    !s) {
                    return s;
                }
                f.stage = Stage::kPlaced;
                return {};
            }
            // Read-only would keep the old file from being replaced.
            (void)platform::set_normal_attributes(f.target);
            f.stage = Stage::kFreed;
            return {};
        case Stage::kFreed:
            if (Status s =
                    retry_while_busy([&] { return platform::move_file(f.target, f.aside); }, busy);
                !s) {
                return s;
            }
            f.stage = Stage::kAside;
            return {};
        case Stage::kAside:
            if (Status s =
                    retry_while_busy([&] { return platform::move_file(f.staged, f.target); }, busy);
                !s) {
                return s;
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
            if (Status s = retry_while_busy([&] { return platform::delete_file(f.staged); }, busy);
                !s && exists(f.staged)) {
                return s;
            }
            f.stage = Stage::kNamed;
            return {};
        case Stage::kFreed:
            if (exists(f.target)) {
                if (Status s = platform::set_attributes(f.target, f.old_attributes); !s) {
                    return s;
                }
            }
            f.stage = Stage::kWritten;
            return {};
        case Stage::kAside:
            // The target is free here; a name already there can only be ours.
            if (exists(f.target)) {
                if (Status s =
                        retry_while_busy([&] { return platform::delete_file(f.target); }, busy);
                    !s) {
                    return s;
                }
            }
            if (Status s =
                    retry_while_busy([&] { return platform::move_file(f.aside, f.target); }, busy);
                !s) {
                return s;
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
            if (Status s =
                    retry_while_busy([&] { return platform::move_file(f.target, f.staged); }, busy);
                !s && exists(f.target)) {
                return s;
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
    : source_(source), archive_(archive), destination_(std::move(destination)), options_(options) {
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
    for (std::string level = path; level.size() > destination_.size(); level = parent_of(level)) {
        if (is_planned_folder(level)) {
            break;
        }
        const auto kind = platform::path_kind(level);
        if (kind == PathKind::kDirectory) {
            break;
        }
        if (kind == PathKind::kFile) {
            return Status(ErrorKind::kIo, "a file stands where the folder " + level + " belongs");
        }
        missing.push_back(level);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        folders.push_back(*it);
        planned_folders_.insert(name_key(*it));
    }
    return {};
}

// Every target, folder and staged name, decided before anything is written, so that the
// journal can name them all first.
Status Extraction::plan(std::vector<std::string>& folders) {
    std::vector<std::vector<std::string>> parts(archive_.entries.size());
    for (std::size_t i = 0; i < archive_.entries.size(); ++i) {
        if (Status s = entry_components(archive_.entries[i], parts[i]); !s) {
            return s;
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
            if (Status s = plan_folder(target, folders); !s) {
                return s;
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
    if (options_.repair_at_logon) {
        options_.repair_at_logon(true);
        repair_registered_ = true;
    }
    journal_path_ = free_name(destination_, kJournalSuffix);
    if (Status s = journal_.create(journal_path_); !s) {
        journal_path_.clear();
        return s;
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
    if (Status s = create_folder_levels(destination_, &made_destination_); !s) {
        return s;
    }
    std::vector<std::string> folders;
    if (Status s = plan(folders); !s) {
        return s;
    }
    if (Status s = write_journal_staging(folders); !s) {
        return s;
    }
    for (const std::string& folder : folders) {
        if (Status s = platform::create_directory(folder); !s) {
            return s;
        }
        made_folders_.push_back(folder);
    }
    testing::reach(testing::Phase::kStaging);

    // The files' data is written by several workers, each to its own staged file.
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex first_error_lock;
    Status first_error;
    auto work = [&]() noexcept {
        for (;;) {
            const std::size_t k = next.fetch_add(1);
            if (k >= writes_.size() || failed.load()) {
                return;
            }
            Status s;
            try {
                s = write_file(writes_[k], failed);
            } catch (const std::exception& ex) {
                s = Status(ErrorKind::kIo, std::string("unpacking: ") + ex.what());
            }
            if (!s) {
                std::lock_guard lock(first_error_lock);
                if (!failed.exchange(true)) {
                    first_error = std::move(s);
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
    if (!first_error) {
        return first_error;
    }
    for (StagedFile& f : files_) {
        f.stage = Stage::kWritten;
    }
    return {};
}

Status Extraction::write_file(const Write& w, const std::atomic<bool>& failed) {
    platform::File file;
    if (Status s = platform::File::create_new(w.staged, file); !s) {
        return s;
    }
    BufferedWriter writer(file, options_.verdict);
    Status s = decode_entry(source_, *w.entry, [&](std::span<const std::uint8_t> piece) -> Status {
        if ((options_.verdict != nullptr && options_.verdict->rejected()) || failed.load()) {
            return Status(ErrorKind::kCancelled, "unpacking stopped");
        }
        return writer.add(piece);
    });
    if (s) {
        s = writer.flush();
    }
    if (s) {
        s = file.set_times(entry_times(*w.entry));
    }
    // Through to the disk before the journal can say committed: after a power cut, a committed
    // journal then means exactly the new tree.
    if (s) {
        s = file.flush();
    }
    Status closed = file.close();
    if (!s) {
        return s;
    }
    return closed;
}

Status Extraction::commit() {
    if (options_.verdict != nullptr && options_.verdict->rejected()) {
        undo();
        return Status(ErrorKind::kCancelled, "unpacking stopped");
    }
    const auto busy = options_.busy_limit;
    for (const std::string& staged : superseded_) {
        if (Status s = retry_while_busy([&] { return platform::delete_file(staged); }, busy); !s) {
            undo();
            return s;
        }
    }
    superseded_.clear();
    // Every aside name is chosen, and every replaced file's attributes read, before the journal
    // says what the moves will be.
    std::vector<JournalFile> moves;
    for (StagedFile& f : files_) {
        if (platform::path_kind(f.target) == PathKind::kFile) {
            if (Status s = platform::get_attributes(f.target, f.old_attributes); !s) {
                undo();
                return s;
            }
            f.aside = free_name(parent_of(f.target), kAsideSuffix);
        }
        moves.push_back(JournalFile{relative(f.target), relative(f.staged),
                                    f.aside.empty() ? std::string() : relative(f.aside),
                                    f.old_attributes});
    }
    if (Status s = journal_.write_commit(moves); !s) {
        undo();
        return s;
    }
    testing::reach(testing::Phase::kCommit);
    for (StagedFile& f : files_) {
        while (f.stage != Stage::kPlaced) {
            if (Status s = step_forward(f, busy); !s) {
                undo();
                return s;
            }
        }
    }
    testing::reach(testing::Phase::kMoved);
    if (Status s = journal_.write_committed(); !s) {
        undo();
        return s;
    }
    settled_ = true;
    // Only now are the replaced files let go; one still running goes at the restart, and its
    // name stays in the journal for the next start.
    bool all_gone = true;
    for (StagedFile& f : files_) {
        if (!step_forward(f, busy)) {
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
        if (!remove || (!platform::delete_file(journal_path_) && exists(journal_path_))) {
            return;
        }
        journal_path_.clear();
    }
    if (repair_registered_) {
        repair_registered_ = false;
        try {
            options_.repair_at_logon(false);
        } catch (...) {
        }
    }
}

void Extraction::undo() noexcept {
    settled_ = true;
    const auto busy = options_.busy_limit;
    bool all_undone = true;
    try {
        for (auto it = files_.rbegin(); it != files_.rend(); ++it) {
            for (;;) {
                const Stage was = it->stage;
                if (!step_back(*it, busy)) {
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
                !retry_while_busy([&] { return platform::delete_file(staged); }, busy)) {
                all_undone = false;
            }
        }
        // A staged file that was begun for an entry a later one replaces is in writes_ only.
        for (const Write& w : writes_) {
            if (exists(w.staged) &&
                !retry_while_busy([&] { return platform::delete_file(w.staged); }, busy)) {
                all_undone = false;
            }
        }
        for (auto it = made_folders_.rbegin(); it != made_folders_.rend(); ++it) {
            (void)platform::remove_directory(*it);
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
// names present tell it apart.
Stage observed_stage(const StagedFile& f) {
    if (!f.aside.empty()) {
        if (exists(f.aside)) {
            return exists(f.staged) ? Stage::kAside : Stage::kPlaced;
        }
        // Not moved aside yet: the old file is the target, its attributes perhaps cleared.
        return exists(f.target) ? Stage::kFreed : Stage::kWritten;
    }
    if (exists(f.staged)) {
        return Stage::kWritten;
    }
    return exists(f.target) ? Stage::kPlaced : Stage::kNamed;
}

Status recover_journal(const std::string& folder, const std::string& path,
                       std::chrono::milliseconds busy) {
    std::string text;
    // Held to the end of the walk: another updater that starts meanwhile (the repair at logon
    // beside the application's own start) leaves it to us, as we leave to it a journal that it
    // holds, or that a running installation still writes.
    platform::File file;
    if (Status s = platform::File::open_alone(path, file); !s) {
        return exists(path) ? s : Status();  // gone: the other one has finished it
    }
    std::uint64_t size = 0;
    if (Status s = file.size(size); !s) {
        return s;
    }
    if (size > kMaxJournalSize) {
        return {};  // not ours
    }
    text.resize(static_cast<std::size_t>(size));
    if (Status s =
            file.read_at(0, std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
        !s) {
        return s;
    }
    JournalContent journal;
    if (Status s = parse_journal(text, journal); !s) {
        return Status(s.kind(), path + ": " + s.error().detail);
    }
    if (journal.state == JournalState::kForeign) {
        return {};
    }
    bool finished = true;
    std::vector<StagedFile> moves;
    for (const JournalFile& m : journal.moves) {
        StagedFile f{full_path(folder, m.target), full_path(folder, m.staged),
                     m.aside.empty() ? std::string() : full_path(folder, m.aside), m.old_attributes,
                     Stage::kNamed};
        f.stage = journal.state == JournalState::kCommitted ? Stage::kPlaced : observed_stage(f);
        moves.push_back(std::move(f));
    }
    testing::reach(testing::Phase::kRecovery);
    if (journal.state == JournalState::kCommitted) {
        // The new tree is in place: only the replaced files are left to let go.
        for (StagedFile& f : moves) {
            finished = step_forward(f, busy).ok() && finished;
        }
    } else {
        for (auto it = moves.rbegin(); it != moves.rend(); ++it) {
            while (it->stage != Stage::kNamed) {
                if (!step_back(*it, busy)) {
                    finished = false;
                    break;
                }
            }
        }
    }
    for (const JournalFile& s : journal.staged) {
        const std::string staged = full_path(folder, s.staged);
        if (exists(staged) &&
            !retry_while_busy([&] { return platform::delete_file(staged); }, busy)) {
            finished = false;
        }
    }
    if (journal.state != JournalState::kCommitted) {
        for (auto it = journal.folders.rbegin(); it != journal.folders.rend(); ++it) {
            (void)platform::remove_directory(full_path(folder, *it));
        }
    }
    if (!finished) {
        return Status(ErrorKind::kIo, path + ": a file it names could not be put back or let go");
    }
    // Whoever opens it between the close and the deletion finds everything done already.
    (void)file.close();
    return platform::delete_file(path);
}

}  // namespace

Status recover(const std::string& folder, std::chrono::milliseconds busy_limit, bool* found) {
    if (found != nullptr) {
        *found = false;
    }
    std::vector<std::string> names;
    if (!platform::list_directory(folder, names)) {
        return {};
    }
    std::sort(names.begin(), names.end());
    Status first_error;
    for (const std::string& name : names) {
        if (!is_own_name(name, kJournalSuffix)) {
            continue;
        }
        if (found != nullptr) {
            *found = true;
        }
        Status s = recover_journal(folder, folder + kSeparator + name, busy_limit);
        if (!s && first_error) {
            first_error = std::move(s);
        }
    }
    return first_error;
}

}  // namespace zr::install
