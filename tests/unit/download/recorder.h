// Records the events of a download task for the tests. The event handler is a plain routine,
// so the recorder is one process-wide object; suites run their cases one after the other.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "download/download.h"
#include "download/test_seam.h"
#include "platform/run_log.h"

namespace zr::test {

struct Seen {
    std::int32_t code;
    std::int32_t first;
    std::int32_t second;
    std::uintptr_t connection;
    std::thread::id thread;
};

class Recorder {
  public:
    static Recorder& get() {
        static Recorder r;
        return r;
    }

    void reset(std::int32_t same_name_result = 0) {
        std::lock_guard lock(mutex_);
        events_.clear();
        same_name_result_ = same_name_result;
        bytes_at_end_ = -2;
        ended_ = false;
        download_ = nullptr;
    }
    // Runs in the handler before the event is recorded; set it only while no task runs.
    void hook(std::function<void(std::int32_t)> f) { hook_ = std::move(f); }
    // The object whose bytes_done() the end-of-task event samples.
    void watch(download::Download* d) {
        std::lock_guard lock(mutex_);
        download_ = d;
    }

    static std::int32_t handler(std::int32_t code, std::uintptr_t connection, std::int32_t first,
                                std::int32_t second, std::uintptr_t) {
        Recorder& r = get();
        if (r.hook_) {
            r.hook_(code);
        }
        std::unique_lock lock(r.mutex_);
        r.events_.push_back(Seen{code, first, second, connection, std::this_thread::get_id()});
        if (code == download::kEventEndOfTask) {
            if (r.download_ != nullptr) {
                r.bytes_at_end_ = download::bytes_done(*r.download_);
            }
            r.ended_ = true;
            r.cv_.notify_all();
        }
        return code == download::kEventSameName ? r.same_name_result_ : 0;
    }

    bool wait_end(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, limit, [this] { return ended_; });
    }

    std::vector<Seen> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // The codes with each run of data events as one: how many reads there are depends on
    // timing, that they come and where does not.
    std::vector<std::int32_t> codes() const { return collapse_data(events()); }
    static std::vector<std::int32_t> collapse_data(const std::vector<Seen>& events) {
        std::vector<std::int32_t> out;
        for (const Seen& s : events) {
            if (s.code != download::kEventData || out.empty() || out.back() != s.code) {
                out.push_back(s.code);
            }
        }
        return out;
    }
    // The first values of one kind of event, in order (the sizes that the size events told).
    std::vector<std::int32_t> firsts_of(std::int32_t code) const {
        std::vector<std::int32_t> out;
        for (const Seen& s : events()) {
            if (s.code == code) {
                out.push_back(s.first);
            }
        }
        return out;
    }
    // The same without one kind of event (the size events, which may come again mid-transfer).
    std::vector<std::int32_t> codes_without(std::int32_t code) const {
        std::vector<Seen> kept = events();
        std::erase_if(kept, [code](const Seen& s) { return s.code == code; });
        return collapse_data(kept);
    }
    std::int64_t data_bytes() const {
        std::int64_t sum = 0;
        for (const Seen& s : events()) {
            if (s.code == download::kEventData) {
                sum += s.first;
            }
        }
        return sum;
    }
    Seen last() const {
        std::lock_guard lock(mutex_);
        return events_.empty() ? Seen{} : events_.back();
    }
    std::int32_t bytes_at_end() const {
        std::lock_guard lock(mutex_);
        return bytes_at_end_;
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Seen> events_;
    std::int32_t same_name_result_ = 0;
    std::int32_t bytes_at_end_ = -2;
    bool ended_ = false;
    download::Download* download_ = nullptr;
    std::function<void(std::int32_t)> hook_;
};

// The most bytes_done() of a download seen at any of its events, while it lives: the count must
// never claim more than the file holds.
class MostBytesSeen {
  public:
    explicit MostBytesSeen(const download::Download& d) {
        Recorder::get().hook([this, &d](std::int32_t) {
            const std::int32_t now = download::bytes_done(d);
            std::int32_t was = most_.load();
            while (now > was && !most_.compare_exchange_weak(was, now)) {
            }
        });
    }
    ~MostBytesSeen() { Recorder::get().hook(nullptr); }
    MostBytesSeen(const MostBytesSeen&) = delete;
    MostBytesSeen& operator=(const MostBytesSeen&) = delete;
    std::int32_t most() const { return most_.load(); }

  private:
    std::atomic<std::int32_t> most_{0};
};

// Records the service's diagnostic texts with their levels (2: why an attempt failed and is
// retried, 3: why the connection failed). Process-wide like the Recorder.
class Messages {
  public:
    struct Text {
        std::int32_t level;
        std::string text;
    };
    static Messages& get() {
        static Messages m;
        return m;
    }
    void reset() {
        std::lock_guard lock(mutex_);
        texts_.clear();
    }
    static void handler(std::uintptr_t, const char*, const char* text, std::int32_t level,
                        std::uintptr_t) {
        Messages& m = get();
        std::lock_guard lock(m.mutex_);
        m.texts_.push_back(Text{level, text});
    }
    std::vector<Text> texts() const {
        std::lock_guard lock(mutex_);
        return texts_;
    }
    // The texts of one level, in order.
    std::vector<std::string> at(std::int32_t level) const {
        std::vector<std::string> out;
        for (const Text& t : texts()) {
            if (t.level == level) {
                out.push_back(t.text);
            }
        }
        return out;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<Text> texts_;
};

// Waits until every worker thread has finished, so that a case leaves nothing behind.
inline bool wait_workers(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (download::testing::live_workers() != 0) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Bytes that no mix-up of positions could pass for the original.
inline std::string random_bytes(std::size_t n, unsigned seed = 7) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s) {
        c = static_cast<char>(gen());
    }
    return s;
}

// Our texts are UTF-8 on every system; a path made from them says so, and back.
inline std::filesystem::path utf8_path(std::string_view s) {
    return std::filesystem::path(std::u8string(s.begin(), s.end()));
}
inline std::string utf8(const std::filesystem::path& p) {
    const std::u8string s = p.u8string();
    return std::string(s.begin(), s.end());
}

// The whole of a file, as bytes.
inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A direct, one-connection download record as the tests use it, with the recorder as handler.
inline download::TaskParam task_param(const std::string& url, const std::string& local_path,
                                      std::int32_t timeout_ms, std::int32_t receive_timeout_ms) {
    download::TaskParam p;
    p.flags = download::kFlagDownload;
    p.url = url;
    p.localPath = local_path;
    p.connectTimeout = timeout_ms;
    p.sendTimeout = timeout_ms;
    p.receiveTimeout = receive_timeout_ms;
    p.receiveChunk = 10240;
    p.eventHandler = &Recorder::handler;
    return p;
}

// A new, empty folder under the temp folder for the running test alone.
inline std::filesystem::path scratch_dir(const std::string& prefix) {
    namespace fs = std::filesystem;
    const fs::path dir =
        fs::temp_directory_path() /
        (prefix + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) +
         "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// The run log's block for one case, in the case's scratch folder; closed when it goes.
class CaseLog {
  public:
    explicit CaseLog(const std::filesystem::path& dir) : path_(dir / runlog::kFileName) {
        std::filesystem::remove(path_);
        EXPECT_FALSE(runlog::open(utf8(dir), "").empty());
    }
    ~CaseLog() { runlog::close(); }
    CaseLog(const CaseLog&) = delete;
    CaseLog& operator=(const CaseLog&) = delete;

    // Its lines, without their times. Reading ends the block: Windows shares a log that is open
    // for writing with no reader.
    std::vector<std::string> lines() const {
        runlog::close();
        std::vector<std::string> out;
        std::istringstream in(read_file(path_));
        for (std::string line; std::getline(in, line);) {
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            const std::size_t text = line.find("] ");
            if (line.starts_with("[") && text != std::string::npos) {
                out.push_back(line.substr(text + 2));
            }
        }
        return out;
    }
    std::string text() const {
        runlog::close();
        return read_file(path_);
    }

    // Each pattern (a regular expression for a whole line) matches a line, in this order.
    void expect_in_order(const std::vector<std::string>& patterns) const {
        const std::vector<std::string> all = lines();
        std::size_t at = 0;
        for (const std::string& pattern : patterns) {
            const std::regex wanted(pattern);
            while (at < all.size() && !std::regex_match(all[at], wanted)) {
                ++at;
            }
            if (at == all.size()) {
                ADD_FAILURE() << "no line matches \"" << pattern << "\" in order in\n" << text();
                return;
            }
            ++at;
        }
    }

    // The numbers that match the one group of pattern, line by line.
    std::vector<long long> numbers(const std::string& pattern) const {
        std::vector<long long> out;
        const std::regex wanted(pattern);
        for (const std::string& line : lines()) {
            std::smatch m;
            if (std::regex_match(line, m, wanted)) {
                out.push_back(std::stoll(m[1].str()));
            }
        }
        return out;
    }

  private:
    std::filesystem::path path_;
};

// A text as a regular expression that matches it literally.
inline std::string literally(const std::string& text) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(text, special, R"(\$&)");
}

// Runs one task to its end-of-task event and until its worker has gone.
inline void run_task(download::Download& d, const download::TaskParam& p,
                     std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    Recorder::get().watch(&d);
    ASSERT_TRUE(download::add_task(d, p));
    ASSERT_TRUE(Recorder::get().wait_end(limit));
    ASSERT_TRUE(wait_workers());
}

}  // namespace zr::test
