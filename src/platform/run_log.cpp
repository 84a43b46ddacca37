#include "platform/run_log.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "platform/file_names.h"
#include "platform/log_file.h"
#include "platform/paths.h"

namespace zr::runlog {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::string_view kBlockStart = "==== zrupdater";
constexpr std::string_view kCut = "(the rest of this run is not logged: the block is full)";

using Clock = std::chrono::steady_clock;

struct State {
    std::mutex mutex;
    platform::LogFile file;   // guarded by mutex
    std::size_t written = 0;  // guarded by mutex: bytes of this block
    bool cut = false;         // guarded by mutex
    Clock::time_point start;  // set before `open` is published
    std::atomic<bool> open{false};
    bool tried = false;  // guarded by mutex
};

State& state() {
    static State s;
    return s;
}

std::string clock_text() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &now);
#else
    localtime_r(&now, &local);
#endif
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

// Opens the log and leaves it ready for a block: one mark at its start, the old blocks that fit.
// A file without the mark (saved by an editor, made by hand) gets it, its text kept ahead of
// ours. Only the end of a big file is read: nothing before it can stay, and the file may be
// larger than this process can hold. at_line_start: whether the file's last line has its end.
Status try_open(const std::string& path, platform::LogFile& out, bool& at_line_start) {
    platform::LogFile file;
    if (Status opened = platform::LogFile::open(path, file); !opened.ok()) {
        return opened;
    }
    std::uint64_t size = 0;
    if (Status sized = file.size(size); !sized.ok()) {
        return sized;
    }
    at_line_start = true;
    if (size == 0) {
        if (Status marked = file.append(kBom); !marked.ok()) {
            return marked;
        }
        out = std::move(file);
        return {};
    }
    std::string start;
    if (Status read = file.read_at(0, kBom.size(), start); !read.ok()) {
        return read;
    }
    const bool full = size + kBlockLimit >= kFileLimit;
    if (full || start != kBom) {
        // Nothing that begins before the last kFileLimit bytes could stay: it would not fit.
        const std::uint64_t from = size > kFileLimit ? size - kFileLimit : 0;
        std::string content;
        if (Status read = file.read_at(from, static_cast<std::size_t>(size - from), content);
            !read.ok()) {
            return read;
        }
        std::string kept = full ? keep_recent_blocks(content, kFileLimit - kBlockLimit)
                                : std::string(kBom) + content;
        if (kept.empty()) {
            kept = kBom;
        }
        if (Status replaced = file.replace(kept); !replaced.ok()) {
            return replaced;
        }
        at_line_start = kept == kBom || kept.ends_with('\n');
    } else if (size > kBom.size()) {
        std::string last;
        if (Status read = file.read_at(size - 1, 1, last); !read.ok()) {
            return read;
        }
        at_line_start = last == "\n";
    }
    out = std::move(file);
    return {};
}

}  // namespace

std::string keep_recent_blocks(std::string_view content, std::size_t limit) {
    if (content.starts_with(kBom)) {
        content.remove_prefix(kBom.size());
    }
    // Blocks start at a line of their own; walk back from the end, whole blocks only.
    std::size_t keep_from = content.size();
    std::size_t at = content.size();
    while (at > 0) {
        const std::size_t found = content.rfind(kBlockStart, at - 1);
        if (found == std::string_view::npos) {
            break;
        }
        at = found;
        if (found != 0 && content[found - 1] != '\n') {
            continue;  // inside a line: not a block's start
        }
        if (kBom.size() + (content.size() - found) > limit) {
            break;
        }
        keep_from = found;
    }
    if (keep_from == content.size()) {
        return {};
    }
    return std::string(kBom) + std::string(content.substr(keep_from));
}

std::string printable(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() < kLineLimit ? text.size() : kLineLimit);
    for (std::size_t i = 0; i < text.size() && out.size() < kLineLimit;) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b >= 0x20 && b < 0x7F) {
            out += static_cast<char>(b);
            ++i;
            continue;
        }
        const std::size_t n = b >= 0x80 ? platform::utf8_sequence_length(text.substr(i)) : 0;
        if (n > 0) {
            out.append(text.substr(i, n));
            i += n;
            continue;
        }
        out += "\\x";
        out += kHex[b >> 4];
        out += kHex[b & 15];
        ++i;
    }
    if (out.size() >= kLineLimit) {
        out += "...";
    }
    return out;
}

std::string open(const std::string& folder, const std::string& fallback) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (s.tried) {
        return {};
    }
    s.tried = true;
    s.start = Clock::now();
    std::string path;
    bool at_line_start = true;
    for (const std::string* dir : {&folder, &fallback}) {
        if (dir->empty()) {
            continue;
        }
        const std::string candidate = *dir + platform::kSeparator + kFileName;
        if (try_open(candidate, s.file, at_line_start).ok()) {
            path = candidate;
            break;
        }
    }
    if (path.empty()) {
        return {};
    }
    // A last line left without its end gets it, so that the block starts a line of its own.
    const std::string head = std::string(at_line_start ? "" : "\r\n") + std::string(kBlockStart) +
                             " run of " + clock_text() + " ====\r\n";
    if (!s.file.append(head).ok()) {
        return {};
    }
    s.written = head.size();
    s.open.store(true);
    return path;
}

void write(std::string_view text) noexcept {
    State& s = state();
    if (!s.open.load(std::memory_order_acquire)) {
        return;
    }
    try {
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - s.start);
        char stamp[32];
        std::snprintf(stamp, sizeof stamp, "[%+8.3f] ", static_cast<double>(ms.count()) / 1000.0);
        // Every line goes through printable(): nothing from a server can start a line of its own.
        std::string line = stamp;
        line += printable(text);
        line += "\r\n";
        std::lock_guard lock(s.mutex);
        if (!s.open.load() || s.cut) {
            return;
        }
        if (s.written + line.size() + kCut.size() + 16 > kBlockLimit) {
            line = std::string(stamp) + std::string(kCut) + "\r\n";
            s.cut = true;
        }
        // A write that fails is left out; the run goes on as if there were no log.
        static_cast<void>(s.file.append(line));
        s.written += line.size();
    } catch (...) {
        // No memory for the line: it is left out likewise.
    }
}

bool is_open() {
    return state().open.load();
}

void close() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.open.store(false);
    s.file = platform::LogFile();
    s.written = 0;
    s.cut = false;
    s.tried = false;
}

}  // namespace zr::runlog
