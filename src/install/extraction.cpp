#include "install/extraction.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include "install/entry_names.h"
#include "install/zip_time.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace zr::install {
namespace {

using platform::kSeparator;

constexpr char kTempPrefix[] = "~zr";
constexpr char kNewSuffix[] = ".new";
constexpr char kOldSuffix[] = ".old";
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

std::string parent_of(const std::string& path) {
    const std::size_t cut = path.find_last_of(kSeparator);
    return cut == std::string::npos ? std::string() : path.substr(0, cut);
}

bool ends_with_separator(const std::string& s) {
    return !s.empty() && (s.back() == kSeparator || s.back() == '/');
}

// Collects writes into one buffer so that small pieces cost no system call each.
class BufferedWriter {
  public:
    explicit BufferedWriter(platform::File& file) : file_(file) { buffer_.reserve(kWriteBuffer); }
    Status add(std::span<const std::uint8_t> data) {
        if (buffer_.size() + data.size() > kWriteBuffer) {
            if (Status s = flush(); !s) {
                return s;
            }
            if (data.size() >= kWriteBuffer) {
                return file_.write(data);
            }
        }
        buffer_.insert(buffer_.end(), data.begin(), data.end());
        return {};
    }
    Status flush() {
        if (buffer_.empty()) {
            return {};
        }
        Status s = file_.write(buffer_);
        buffer_.clear();
        return s;
    }

  private:
    platform::File& file_;
    std::vector<std::uint8_t> buffer_;
};

}  // namespace

Status create_folder_levels(const std::string& path, std::vector<std::string>* made) {
    std::string p = path;
    while (p.size() > 1 && ends_with_separator(p)) {
        p.pop_back();
    }
    if (p.empty() || platform::path_kind(p) == platform::PathKind::kDirectory) {
        return {};
    }
    std::vector<std::string> missing;
    for (std::string level = p; !level.empty(); level = parent_of(level)) {
        const auto kind = platform::path_kind(level);
        if (kind == platform::PathKind::kDirectory) {
            break;
        }
        if (kind == platform::PathKind::kFile) {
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

Extraction::Extraction(const ByteSource& source, const ZipArchive& archive, std::string destination,
                       ExtractOptions options)
    : source_(source), archive_(archive), destination_(std::move(destination)), options_(options) {
    while (destination_.size() > 1 && ends_with_separator(destination_)) {
        destination_.pop_back();
    }
}

Extraction::~Extraction() {
    if (!committed_) {
        roll_back();
    }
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

Status Extraction::retry_busy(const std::function<Status()>& call) const {
    return retry_while_busy(call, options_.busy_limit);
}

std::string Extraction::free_name(const std::string& target, const char* suffix) {
    const std::string folder = parent_of(target);
    for (;;) {
        std::string name =
            folder + kSeparator + kTempPrefix + std::to_string(next_name_++) + suffix;
        if (!std::binary_search(taken_.begin(), taken_.end(), fold(name)) &&
            platform::path_kind(name) == platform::PathKind::kNone) {
            return name;
        }
    }
}

Status Extraction::make_folders(const std::string& path) {
    return create_folder_levels(path, &made_folders_);
}

Status Extraction::stage() {
    if (Status s = make_folders(destination_); !s) {
        return s;
    }
    // Every target is known before the first temporary name is chosen, so none can clash.
    std::vector<std::vector<std::string>> parts(archive_.entries.size());
    for (std::size_t i = 0; i < archive_.entries.size(); ++i) {
        if (Status s = entry_components(archive_.entries[i], parts[i]); !s) {
            return s;
        }
        taken_.push_back(fold(destination_ + kSeparator + join_components(parts[i])));
    }
    std::sort(taken_.begin(), taken_.end());
    // Folders, and the rules that depend on the order of the entries, in one pass; the files'
    // data is then written by several workers, each to its own temporary file.
    std::vector<std::pair<const ZipEntry*, std::size_t>> jobs;
    for (std::size_t i = 0; i < archive_.entries.size(); ++i) {
        const ZipEntry& e = archive_.entries[i];
        if (parts[i].empty()) {
            continue;  // "./": the destination itself
        }
        const std::string target = destination_ + kSeparator + join_components(parts[i]);
        if (e.is_folder()) {
            if (platform::path_kind(target) == platform::PathKind::kFile) {
                return Status(ErrorKind::kIo,
                              "a file stands where the folder " + target + " belongs");
            }
            if (Status s = make_folders(target); !s) {
                return s;
            }
            continue;
        }
        // No folder is made for a file entry: it must exist or come from an earlier folder entry.
        if (platform::path_kind(parent_of(target)) != platform::PathKind::kDirectory) {
            return Status(ErrorKind::kIo, "no folder for " + target);
        }
        if (platform::path_kind(target) == platform::PathKind::kDirectory) {
            return Status(ErrorKind::kIo, "a folder stands where the file " + target + " belongs");
        }
        Staged staged;
        staged.target = target;
        staged.temp = free_name(target, kNewSuffix);
        staged_.push_back(std::move(staged));
        jobs.emplace_back(&e, staged_.size() - 1);
    }

    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex first_error_lock;
    Status first_error;
    auto work = [&]() noexcept {
        for (;;) {
            const std::size_t k = next.fetch_add(1);
            if (k >= jobs.size() || failed.load()) {
                return;
            }
            Status s;
            try {
                s = write_file(*jobs[k].first, staged_[jobs[k].second].temp, failed);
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
        std::min<std::size_t>(kWorkers - 1, jobs.size() > 1 ? jobs.size() - 1 : 0));
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < helpers; ++t) {
        threads.emplace_back(work);
    }
    work();
    for (auto& t : threads) {
        t.join();
    }
    return first_error;
}

Status Extraction::write_file(const ZipEntry& e, const std::string& temp,
                              const std::atomic<bool>& failed) {
    platform::File file;
    if (Status s = platform::File::create_new(temp, file); !s) {
        return s;
    }
    BufferedWriter writer(file);
    Status s = decode_entry(source_, e, [&](std::span<const std::uint8_t> piece) -> Status {
        if ((options_.cancel && options_.cancel->load()) || failed.load()) {
            return Status(ErrorKind::kCancelled, "unpacking stopped");
        }
        return writer.add(piece);
    });
    if (s) {
        s = writer.flush();
    }
    if (s) {
        s = file.set_times(entry_times(e));
    }
    Status closed = file.close();
    if (!s) {
        return s;
    }
    return closed;
}

Status Extraction::commit() {
    if (options_.cancel && options_.cancel->load()) {
        roll_back();
        return Status(ErrorKind::kCancelled, "unpacking stopped");
    }
    for (Staged& st : staged_) {
        Status s;
        if (platform::path_kind(st.target) == platform::PathKind::kFile) {
            if (Status a = platform::get_attributes(st.target, st.old_attributes); !a) {
                s = a;
            } else {
                // Clears read-only, which would keep the old file from being replaced.
                (void)platform::set_normal_attributes(st.target);
                st.aside = free_name(st.target, kOldSuffix);
                s = retry_busy([&] { return platform::move_file(st.target, st.aside); });
                if (!s) {
                    (void)platform::set_attributes(st.target, st.old_attributes);
                    st.aside.clear();
                }
            }
        }
        if (s) {
            s = retry_busy([&] { return platform::move_file(st.temp, st.target); });
        }
        if (!s) {
            roll_back();
            return s;
        }
        st.placed = true;
    }
    committed_ = true;
    // Only now are the replaced files let go; one still running is left for the next run.
    for (const Staged& st : staged_) {
        if (st.aside.empty()) {
            continue;
        }
        // No waiting here: a running image cannot be deleted however long we wait.
        if (!platform::delete_file(st.aside) &&
            (!platform::set_normal_attributes(st.aside) || !platform::delete_file(st.aside))) {
            (void)platform::delete_at_reboot(st.aside);
        }
    }
    staged_.clear();
    made_folders_.clear();
    return {};
}

void Extraction::roll_back() {
    for (auto it = staged_.rbegin(); it != staged_.rend(); ++it) {
        if (it->placed) {
            (void)retry_busy([&] { return platform::delete_file(it->target); });
            it->placed = false;
        } else {
            (void)retry_busy([&] { return platform::delete_file(it->temp); });
        }
        if (!it->aside.empty()) {
            (void)retry_busy([&] { return platform::move_file(it->aside, it->target); });
            (void)platform::set_attributes(it->target, it->old_attributes);
            it->aside.clear();
        }
    }
    staged_.clear();
    for (auto it = made_folders_.rbegin(); it != made_folders_.rend(); ++it) {
        (void)platform::remove_directory(*it);
    }
    made_folders_.clear();
    committed_ = true;
}

int extract_archive(const std::string& archive_path, const std::string& destination, Status* why,
                    ExtractOptions options) {
    auto fail = [&](Status s) {
        if (why) {
            *why = std::move(s);
        }
        return 0;
    };
    if (platform::path_kind(archive_path) != platform::PathKind::kFile) {
        if (why) {
            *why = Status(ErrorKind::kIo, "no archive at " + archive_path);
        }
        return -1;
    }
    platform::File file;
    std::uint64_t size = 0;
    if (Status s = platform::File::open_read(archive_path, file); !s) {
        return fail(std::move(s));
    }
    if (Status s = file.size(size); !s) {
        return fail(std::move(s));
    }
    const FileSource source(file, size);
    ZipArchive archive;
    if (Status s = read_archive(source, archive); !s) {
        return fail(std::move(s));
    }
    Extraction extraction(source, archive, destination, options);
    // A failed stage or commit is rolled back by the extraction itself.
    if (Status s = extraction.stage(); !s) {
        return fail(std::move(s));
    }
    if (Status s = extraction.commit(); !s) {
        return fail(std::move(s));
    }
    return 1;
}

void remove_leftovers(const std::string& folder) {
    std::vector<std::string> names;
    if (!platform::list_directory(folder, names)) {
        return;
    }
    for (const std::string& name : names) {
        // Ours: a replaced file that was in use, or a staged one from a run that was cut short.
        if (name.starts_with(kTempPrefix) &&
            (name.ends_with(kOldSuffix) || name.ends_with(kNewSuffix))) {
            (void)platform::delete_file(folder + kSeparator + name);
        }
    }
}

}  // namespace zr::install
