// The download service: one worker thread per task delivers the events from a queue, one
// connection thread runs the HTTP exchange, its retries and continuations, in plain text or
// over TLS (https; through a proxy in a CONNECT tunnel). How these threads and the UI thread end
// a run, and which of them may wait for which, is told at the top of download.h.
#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "download/download.h"
#include "download/http.h"
#include "download/naming.h"
#include "download/test_seam.h"
#include "download/url.h"
#include "platform/mapped_file.h"
#include "platform/run_log.h"
#include "platform/socket.h"
#include "platform/tls.h"

namespace zr::download {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::size_t kReceiveBuffer = 20480;
constexpr int kRetryWaitMs = 5000;
constexpr int kRetries = 999;
constexpr int kQueueLookMs = 100;
constexpr int kStopStepMs = 20;
constexpr int kMaxRedirects = 20;
constexpr std::int64_t kMaxSize = 0x7fffffff;

std::atomic<int> g_retry_wait_ms{kRetryWaitMs};
std::atomic<int> g_live_workers{0};
std::atomic<std::uint32_t> g_next_id{1};

struct Event {
    std::int32_t code = 0;
    std::uintptr_t connection = 0;
    std::int32_t first = 0;
    std::int32_t second = 0;
    bool is_message = false;  // a diagnostic text instead of an event
    std::string text;
    std::int32_t level = 0;
};

std::int32_t clamp32(std::int64_t v) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, -kMaxSize - 1, kMaxSize));
}

void remove_line_ends(std::string& s) {
    std::erase_if(s, [](char c) { return c == '\r' || c == '\n'; });
}

}  // namespace

namespace detail {

struct Task;

// What the worker is handing to a handler now (see tear_down_waits_for_handler).
enum class Delivery : std::uint8_t { kNothing, kMessage, kEvent, kEndOfTask };

struct Slot {
    std::mutex mutex;
    std::shared_ptr<Task> task;  // guarded by mutex
    // The running task's id in the high half, its bytes received in the low half; 0 = none.
    // One word, so that bytes_done() never blocks and a finished task can't write into the
    // count of the next one.
    std::atomic<std::uint64_t> state{0};
};

struct Task {
    TaskParam param;
    Url url;
    std::vector<platform::SpkiPin> pins;  // of param.tlsPins
    std::uint32_t id = 0;
    std::shared_ptr<Slot> slot;
    std::atomic<bool> stop{false};
    std::atomic<int> connections_running{0};

    std::mutex queue_mutex;
    std::condition_variable queue_cv;
    std::deque<Event> queue;        // guarded by queue_mutex
    bool connection_ended = false;  // guarded by queue_mutex
    // The pair that keeps handlers from running after a tear-down: the worker marks what it
    // is about to deliver and then looks at torn_down; the tear-down sets torn_down and then
    // looks at delivering. Sequentially consistent, so one of them sees the other.
    std::atomic<bool> torn_down{false};
    std::atomic<Delivery> delivering{Delivery::kNothing};
    std::atomic<std::thread::id> worker{};  // set by the worker when it starts

    // Written by the connection thread, read by the worker after joining it.
    std::int32_t announced = 0;
    std::int64_t stored = 0;
    platform::MappedFile file;
    std::string target_path;

    std::uintptr_t handle() const { return reinterpret_cast<std::uintptr_t>(this); }

    void raise(std::int32_t code, std::uintptr_t connection, std::int32_t first,
               std::int32_t second) {
        if (param.eventHandler == nullptr) {
            return;
        }
        // No wake-up: the worker looks every 100 ms, which spares a kernel call per read.
        std::lock_guard lock(queue_mutex);
        queue.push_back(Event{code, connection, first, second, false, {}, 0});
    }

    void message(std::uintptr_t connection, std::string text, std::int32_t level) {
        if (param.messageHandler == nullptr) {
            return;
        }
        std::lock_guard lock(queue_mutex);
        queue.push_back(Event{0, connection, 0, 0, true, std::move(text), level});
    }

    // The connection is over: the worker may deliver what is left and finish.
    void end_connection() {
        {
            std::lock_guard lock(queue_mutex);
            connection_ended = true;
            queue_cv.notify_one();
        }
        connections_running.fetch_sub(1);
    }

    // Negative to take back bytes that were counted but never reached the file.
    void add_received(std::int64_t n) {
        std::uint64_t cur = slot->state.load(std::memory_order_relaxed);
        for (;;) {
            if ((cur >> 32) != id) {
                return;  // torn down: the slot belongs to no one or to the next task
            }
            const auto bytes = static_cast<std::uint32_t>(cur) + static_cast<std::uint32_t>(n);
            const std::uint64_t next = (cur & 0xffffffff00000000ull) | bytes;
            if (slot->state.compare_exchange_weak(cur, next, std::memory_order_release,
                                                  std::memory_order_relaxed)) {
                return;
            }
        }
    }

    void release_slot() {
        {
            std::lock_guard lock(slot->mutex);
            if (slot->task.get() == this) {
                slot->task.reset();
            }
        }
        std::uint64_t cur = slot->state.load();
        while ((cur >> 32) == id && !slot->state.compare_exchange_weak(cur, 0)) {
        }
    }
};

}  // namespace detail

using detail::Delivery;
using detail::Slot;
using detail::Task;

namespace {

// Sleeps in 10 ms steps; false when the task is stopped meanwhile.
bool pause(const Task& task, Clock::time_point until) {
    while (Clock::now() < until) {
        if (task.stop.load(std::memory_order_relaxed)) {
            return false;
        }
        std::this_thread::sleep_for(milliseconds(platform::kWaitStepMs));
    }
    return !task.stop.load(std::memory_order_relaxed);
}

enum class Outcome : std::uint8_t { kDone, kRetry, kFail, kCancelled, kRedirect };

// A body in chunks (or compressed) is not the file's bytes as they are.
Status unframed_body() {
    return Status(ErrorKind::kUnsupported, "a Transfer-Encoding other than identity");
}

struct Connection {
    explicit Connection(Task& t) : task(t) {}
    Task& task;

    std::string host_part;
    std::string host;
    std::uint16_t port = kHttpPort;
    std::string target;
    std::string full_url;  // what a proxy is asked for
    std::string referer;
    Cookie cookie;
    bool secure = false;  // the address in use is https
    bool via_proxy = false;
    std::string proxy_host;
    std::uint16_t proxy_port = kHttpPort;

    platform::Address address;
    platform::Socket socket;
    platform::TlsStream tls;  // holds the socket once its handshake has passed
    bool over_tls = false;
    // Why the last attempt failed, for the diagnostic texts (the TLS seam names each check).
    Status failure;
    bool file_ready = false;
    std::int64_t size = 0;
    std::int64_t pos = 0;       // bytes stored
    std::size_t buffered = 0;   // bytes received into buffer that belong at pos, not yet stored
    std::int64_t received = 0;  // body bytes this attempt received, for the run log
    int redirects = 0;
    std::array<char, kReceiveBuffer> buffer{};

    std::uintptr_t handle() const { return reinterpret_cast<std::uintptr_t>(this); }

    Outcome outcome_of(Status s);
    Outcome fail(Status s) {
        failure = std::move(s);
        return Outcome::kFail;
    }
    Outcome retry(Status s) {
        failure = std::move(s);
        return Outcome::kRetry;
    }

    Outcome run();
    Outcome attempt();
    void log_request(const Request& request) const;
    void log_answer(std::size_t header_end, const Response& answer) const;
    Status open();
    Status tunnel();
    void close();
    Status send(std::span<const char> data);
    Status receive(std::span<char> into, std::size_t& got);
    Status receive_header(std::size_t& have, std::size_t& end);
    Outcome accept_first_answer(const Response& answer, std::size_t body);
    Status follow(std::string_view location);
    Outcome choose_path(std::string& path);
    Outcome receive_body();
    bool store();
    std::size_t read_size() const;
    // Receives for the header take no more than a read would, so that a speed limit holds from
    // the first byte, but always enough for a whole header.
    std::size_t header_ask() const { return std::max(read_size(), kMaxHeader); }
};

// A stop beats everything. A refusal (of the server's certificate, its TLS version, the pins, a
// proxy's answer, an answer we do not take) is final, since asking again gets the same; what
// the network does (no answer, a drop, a time-out) may pass, and is retried.
Outcome Connection::outcome_of(Status s) {
    Outcome outcome = Outcome::kFail;
    if (s.kind() == ErrorKind::kCancelled || task.stop.load()) {
        outcome = Outcome::kCancelled;
    } else if (s.kind() == ErrorKind::kNetwork) {
        outcome = Outcome::kRetry;
    }
    failure = std::move(s);
    return outcome;
}

std::size_t Connection::read_size() const {
    const TaskParam& p = task.param;
    std::size_t chunk =
        p.receiveChunk > 0 ? static_cast<std::size_t>(p.receiveChunk) : kReceiveBuffer;
    chunk = std::min(chunk, kReceiveBuffer);
    if (p.speedLimit > 0) {
        chunk = std::min(chunk, static_cast<std::size_t>(p.speedLimit));
    }
    return chunk;
}

void Connection::close() {
    tls.close();
    socket.close();
    over_tls = false;
}

Status Connection::send(std::span<const char> data) {
    const TaskParam& p = task.param;
    return over_tls ? tls.send_all(data, p.sendTimeout, task.stop)
                    : socket.send_all(data, p.sendTimeout, task.stop);
}

Status Connection::receive(std::span<char> into, std::size_t& got) {
    const TaskParam& p = task.param;
    return over_tls ? tls.receive(into, got, p.receiveTimeout, task.stop)
                    : socket.receive(into, got, p.receiveTimeout, task.stop);
}

// One connection attempt: the TCP connection, for https a proxy's tunnel, then the handshake,
// which has connectTimeout of its own however the server paces it. No byte of the server's
// reaches the exchange before its certificate has passed every check.
Status Connection::open() {
    close();
    const TaskParam& p = task.param;
    if (Status s = socket.connect(address, p.connectTimeout, task.stop); !s) {
        return s;
    }
    if (!secure) {
        return {};
    }
    if (via_proxy) {
        if (Status s = tunnel(); !s) {
            return s;
        }
    }
    if (Status s = tls.start(std::move(socket), host, task.pins, p.connectTimeout, task.stop); !s) {
        return s;
    }
    over_tls = true;
    return {};
}

// The proxy opens a tunnel to the server for CONNECT and says so with a 2xx; anything else is
// its refusal (a 407 asks for credentials that we do not have) and fails the connection.
Status Connection::tunnel() {
    const std::string to = authority(host, port);
    runlog::write("request: CONNECT " + to + " to the proxy " + authority(proxy_host, proxy_port));
    if (Status s = send(build_connect(to)); !s) {
        return s;
    }
    std::size_t have = 0;
    std::size_t end = 0;
    if (Status s = receive_header(have, end); !s) {
        return s;
    }
    Response answer;
    if (Status s = parse_response(std::string_view(buffer.data(), end), answer); !s) {
        return s;
    }
    log_answer(end, answer);
    if (answer.status < 200 || answer.status > 299) {
        return Status(ErrorKind::kProtocol,
                      "proxy answered " + std::to_string(answer.status) + " to CONNECT " + to);
    }
    // The server speaks only after our hello: bytes that are here already are the proxy's.
    if (have != end) {
        return Status(ErrorKind::kProtocol, "proxy sent bytes after its answer to CONNECT");
    }
    return {};
}

// Receives until the empty line that ends an answer's header: [0, end) of the buffer is the
// header, [end, have) the bytes that came after it.
Status Connection::receive_header(std::size_t& have, std::size_t& end) {
    have = 0;
    for (;;) {
        std::size_t got = 0;
        const std::size_t ask = std::min(buffer.size() - have, header_ask());
        if (Status s = receive(std::span(buffer).subspan(have, ask), got); !s) {
            return s;
        }
        if (got == 0) {
            return Status(ErrorKind::kNetwork, "closed before the end of the header");
        }
        have += got;
        const HeaderScan scan = find_header_end(std::span(buffer.data(), have), end);
        if (scan == HeaderScan::kComplete) {
            return {};
        }
        if (scan == HeaderScan::kTooLong) {
            return Status(ErrorKind::kLimit, "header longer than 4097 bytes");
        }
    }
}

// The location rules: an http:// or https:// location replaces host and target (a port in it
// is used; else the same scheme keeps the port in use, and a change of scheme takes the new
// one's default port), a path from the root replaces the target, a query alone the target's
// query, anything else is taken relative to the target's folder. Other schemes are not followed,
// and neither is a way down from https to http, which would send in plain text what came over TLS.
Status Connection::follow(std::string_view location) {
    // Host, target and referer all come from it and go into the next request.
    if (location.empty() || !plain_text(location)) {
        return Status(ErrorKind::kProtocol, "redirect to a location with control bytes");
    }
    // A fragment belongs to the client and never goes out in a request line.
    std::string loc(location.substr(0, location.find('#')));
    if (loc.empty()) {
        return Status(ErrorKind::kProtocol, "redirect to a fragment alone");
    }
    if (loc.starts_with("//")) {
        loc = (secure ? "https:" : "http:") + loc;
    }
    const std::size_t sep = loc.find("://");
    const bool has_scheme =
        sep != std::string::npos && sep > 0 &&
        std::all_of(loc.begin(), loc.begin() + static_cast<long>(sep), [](char c) {
            return std::isalpha(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
        });
    if (has_scheme) {
        const std::string_view scheme = std::string_view(loc).substr(0, sep);
        const bool to_tls = iequals(scheme, "https");
        if (!to_tls && !iequals(scheme, "http")) {
            return Status(ErrorKind::kProtocol, "redirect to another scheme: " + loc);
        }
        if (secure && !to_tls) {
            return Status(ErrorKind::kProtocol, "redirect from https down to http refused: " + loc);
        }
        const std::string rest = loc.substr(sep + 3);
        const std::size_t slash = rest.find('/');
        std::string new_host_part = rest.substr(0, slash);
        std::string new_host;
        std::uint16_t new_port = port;
        const std::uint16_t default_port =
            to_tls == secure ? port : (to_tls ? kHttpsPort : kHttpPort);
        if (!split_host_port(new_host_part, default_port, new_host, new_port)) {
            return Status(ErrorKind::kProtocol, "redirect to an unusable host: " + loc);
        }
        host_part = std::move(new_host_part);
        host = std::move(new_host);
        port = new_port;
        secure = to_tls;
        target = slash == std::string::npos ? std::string("/") : rest.substr(slash);
        const std::size_t last = loc.rfind('/');
        referer = last > sep + 2 ? loc.substr(0, last) : loc;
    } else if (loc.front() == '/') {
        target = loc;
    } else if (loc.front() == '?') {
        // A query alone asks for the same path with other parameters.
        target = target.substr(0, target.find('?')) + loc;
    } else {
        const std::size_t query = target.find('?');
        const std::size_t last = target.rfind('/', query);
        target = target.substr(0, last + 1) + loc;
    }
    if (target.size() > kMaxTarget) {
        return Status(ErrorKind::kLimit, "redirect to a target over 1023 bytes");
    }
    full_url = (secure ? "https://" : "http://") + host_part + target;
    return {};
}

Outcome Connection::choose_path(std::string& path) {
    const auto existing = platform::readable_file_size(path);
    if (!existing) {
        return Outcome::kDone;
    }
    std::int32_t choice = kRenameAutomatically;
    if (task.param.eventHandler != nullptr) {
        if (task.torn_down.load()) {
            return Outcome::kCancelled;
        }
        choice = task.param.eventHandler(kEventSameName, handle(), clamp32(*existing),
                                         clamp32(size), task.handle());
    }
    if (choice == kHandlerRenamed) {
        return Outcome::kDone;
    }
    if (choice != kRenameAutomatically) {
        return fail(Status(ErrorKind::kCancelled, "the same-name handler gave up"));
    }
    auto free = free_name(path, [](const std::string& candidate) {
        return platform::readable_file_size(candidate).has_value();
    });
    if (!free) {
        return fail(Status(ErrorKind::kLimit, "no free name beside " + path));
    }
    path = std::move(*free);
    return Outcome::kDone;
}

Outcome Connection::accept_first_answer(const Response& answer, std::size_t body) {
    switch (answer.status) {
        case 200:
            break;
        case 206:  // a first answer must say how large the whole file is
            task.announced = -1;
            return fail(Status(ErrorKind::kProtocol, "206 to the first request"));
        case 301:
        case 302: {
            if (!answer.location) {
                return fail(Status(ErrorKind::kProtocol, "redirect without a location"));
            }
            if (++redirects > kMaxRedirects) {
                return fail(Status(ErrorKind::kLimit, "more than 20 redirects in a row"));
            }
            // The cookie keeps the scheme of the answer that set it, not of where it leads.
            const bool answered_over_tls = secure;
            if (Status followed = follow(*answer.location); !followed) {
                return fail(std::move(followed));
            }
            if (answer.cookie && !answer.cookie->empty()) {
                cookie = Cookie{*answer.cookie, answered_over_tls};
            }
            return Outcome::kRedirect;
        }
        default:
            return fail(Status(ErrorKind::kProtocol, "HTTP " + std::to_string(answer.status)));
    }
    if (!answer.content_length) {
        task.announced = -1;
        task.message(handle(), "无法获得文件大小", 3);
        return fail(Status(ErrorKind::kProtocol, "200 without Content-Length"));
    }
    if (*answer.content_length > kMaxSize) {
        return fail(Status(ErrorKind::kLimit, "size over 2 GiB"));
    }
    // The body is what we store; a redirect's or a refusal's is never read.
    if (answer.other_transfer_coding) {
        return fail(unframed_body());
    }
    size = *answer.content_length;
    task.announced = static_cast<std::int32_t>(size);

    std::string path = task.target_path;
    if (names_folder(path)) {
        auto name = remote_file_name(answer.disposition_name, target);
        if (!name) {
            return fail(Status(ErrorKind::kFormat, "no usable file name in the answer"));
        }
        path += *name;
        if (!path_fits(path)) {
            return fail(Status(ErrorKind::kLimit, "path too long: " + path));
        }
    }
    if (Outcome chosen = choose_path(path); chosen != Outcome::kDone) {
        return chosen;
    }
    if (Status created = task.file.create(path, size); !created) {
        return fail(std::move(created));
    }
    task.target_path = std::move(path);
    file_ready = true;
    task.raise(kEventBlockStart, handle(), 0, static_cast<std::int32_t>(size));
    received = std::min<std::int64_t>(static_cast<std::int64_t>(body), size);
    task.add_received(received);
    task.raise(kEventSize, handle(), static_cast<std::int32_t>(size), 0);
    return Outcome::kDone;
}

// What went out, for the run log: the request line and where it went.
void Connection::log_request(const Request& request) const {
    const std::string sent = build_request(request);
    std::string line = "request: " + sent.substr(0, sent.find('\r')) + " to " + host_part;
    if (via_proxy) {
        line += secure ? " in a tunnel through the proxy " : " through the proxy ";
        line += authority(proxy_host, proxy_port);
    }
    if (over_tls) {
        line += std::string(" over ") + tls.protocol();
    }
    if (request.range_from) {
        line += ", Range: bytes=" + std::to_string(*request.range_from) + "-";
    }
    runlog::write(line);
}

// What came back: the status line and the fields that decide what we do; never a cookie's
// value.
void Connection::log_answer(std::size_t header_end, const Response& answer) const {
    const std::string_view head(buffer.data(), header_end);
    std::string line = "answer: " + std::string(head.substr(0, head.find_first_of("\r\n")));
    if (answer.content_length) {
        line += "; Content-Length: " + std::to_string(*answer.content_length);
    }
    if (answer.content_range) {
        const ContentRange& r = *answer.content_range;
        line += "; Content-Range: bytes " +
                (r.first < 0 ? std::string("*")
                             : std::to_string(r.first) + "-" + std::to_string(r.last)) +
                "/" + (r.total < 0 ? std::string("*") : std::to_string(r.total));
    }
    if (answer.location) {
        line += "; Location: " + *answer.location;
    }
    if (answer.cookie) {
        line += "; Set-Cookie: (a cookie, its value is not logged)";
    }
    runlog::write(line);
}

Outcome Connection::attempt() {
    failure = Status();
    received = 0;
    if (!file_ready) {
        // Before the file exists every retry starts from the name lookup; continuations go
        // back to the address that gave us the file.
        Status resolved = via_proxy ? platform::resolve(proxy_host, proxy_port, address)
                                    : platform::resolve(host, port, address);
        if (!resolved) {
            return outcome_of(std::move(resolved));
        }
    }
    if (Status s = open(); !s) {
        return outcome_of(std::move(s));
    }
    Request request;
    request.host_part = host_part;
    request.target = target;
    request.full_url = full_url;
    // In a tunnel the request goes to the server itself, in the direct form.
    request.via_proxy = via_proxy && !secure;
    request.referer = referer;
    request.cookie = cookie_for(cookie, secure);
    if (file_ready) {
        request.range_from = pos;
    }
    log_request(request);
    if (Status s = send(build_request(request)); !s) {
        return outcome_of(std::move(s));
    }

    std::size_t have = 0;
    std::size_t end = 0;
    if (Status s = receive_header(have, end); !s) {
        return outcome_of(std::move(s));
    }
    Response answer;
    if (Status s = parse_response(std::string_view(buffer.data(), end), answer); !s) {
        return fail(std::move(s));
    }
    log_answer(end, answer);
    const std::size_t body = have - end;

    if (file_ready) {
        if (answer.other_transfer_coding) {
            return fail(unframed_body());
        }
        // A continuation must carry the missing part: a 206 from our position of a file of our
        // size. A 200 ignored the range and brings the file from its first byte: when it is our
        // file's size we rewrite it from the start, and take back the count of what we had;
        // any other 200 is not the file we are writing, and the attempt fails like a broken
        // one. Anything else would put foreign bytes in the file.
        const bool partial =
            answer.status == 206 &&
            (!answer.content_range ||
             (answer.content_range->first == pos &&
              (answer.content_range->total == -1 || answer.content_range->total == size)));
        const bool whole =
            answer.status == 200 && answer.content_length && *answer.content_length == size;
        if (answer.status == 200 && !whole) {
            return retry(Status(ErrorKind::kNetwork, "200 of another size to a continuation"));
        }
        if (!partial && !whole) {
            return fail(Status(ErrorKind::kProtocol,
                               "continuation answered " + std::to_string(answer.status)));
        }
        if (whole) {
            task.add_received(-pos);
            pos = 0;
        }
        received = std::min<std::int64_t>(static_cast<std::int64_t>(body), size - pos);
        task.add_received(received);
    } else if (Outcome accepted = accept_first_answer(answer, body); accepted != Outcome::kDone) {
        return accepted;
    }

    // The body bytes that came with the header begin the first read.
    buffered = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(body), size - pos));
    std::memmove(buffer.data(), buffer.data() + end, buffered);
    return receive_body();
}

// Writes the buffer at pos. Bytes that the file can't take are taken back from the count, so
// that the bytes received never claim more than the file holds.
bool Connection::store() {
    if (buffered == 0) {
        return true;
    }
    Status stored = task.file.write(pos, std::span(buffer.data(), buffered));
    const bool ok = stored.ok();
    if (ok) {
        pos += static_cast<std::int64_t>(buffered);
    } else {
        task.add_received(-static_cast<std::int64_t>(buffered));
        failure = std::move(stored);
    }
    buffered = 0;
    return ok;
}

// Each read asks for receiveChunk bytes (a speed limit's share when set) and collects them
// from as many receives as it takes; the buffer goes into the file when it is full, when the
// part is complete and before a retry.
Outcome Connection::receive_body() {
    const TaskParam& p = task.param;
    const std::size_t chunk = read_size();
    std::size_t read_from = 0;  // where the current read begins in the buffer
    Outcome outcome = Outcome::kDone;
    for (;;) {
        if (read_from == buffer.size() || pos + static_cast<std::int64_t>(read_from) == size) {
            if (!store()) {
                // The disk did not take them: fails the attempt like a broken connection.
                return task.stop.load() ? Outcome::kCancelled : Outcome::kRetry;
            }
            read_from = 0;
            if (pos == size) {
                return Outcome::kDone;
            }
        }
        // A busy socket never waits, so the stop request is looked at here too.
        if (task.stop.load(std::memory_order_relaxed)) {
            outcome = Outcome::kCancelled;
            break;
        }
        const auto started = p.speedLimit > 0 ? Clock::now() : Clock::time_point();
        const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(
            static_cast<std::int64_t>(std::min(chunk, buffer.size() - read_from)),
            size - pos - static_cast<std::int64_t>(read_from)));
        const std::size_t read_end = read_from + want;
        while (buffered < read_end) {
            std::size_t got = 0;
            Status s = receive(std::span(buffer).subspan(buffered, read_end - buffered), got);
            if (!s || got == 0) {
                // A close before the end is a retry cause like a failed read (over TLS, an end
                // without close_notify is such a failure); what arrived is stored, and the rest
                // comes with a continuation.
                outcome =
                    s ? retry(Status(ErrorKind::kNetwork, "closed before the end of the body"))
                      : outcome_of(std::move(s));
                break;
            }
            buffered += got;
            received += static_cast<std::int64_t>(got);
            task.add_received(static_cast<std::int64_t>(got));
        }
        if (outcome != Outcome::kDone) {
            break;
        }
        read_from = read_end;
        task.raise(kEventData, handle(), static_cast<std::int32_t>(want), 0);
        if (p.speedLimit > 0 && !pause(task, started + std::chrono::seconds(1))) {
            outcome = Outcome::kCancelled;
            break;
        }
    }
    // A failed store has taken its bytes back: the continuation asks for them again.
    static_cast<void>(store());
    return outcome;
}

// The retry policy in one place: cancellation first, one wait before each retry, 999 retries
// for the connection's whole life across all causes. Each failed attempt says why.
Outcome Connection::run() {
    const TaskParam& p = task.param;
    host_part = task.url.host_part;
    host = task.url.host;
    port = task.url.port;
    target = task.url.target;
    secure = task.url.scheme == Scheme::kHttps;
    full_url = p.url;
    if (p.referer) {
        referer = *p.referer;
    } else {
        referer = p.url.substr(0, p.url.rfind('/'));
    }
    if (p.proxy && !p.proxy->empty()) {
        if (!split_host_port(*p.proxy, kHttpPort, proxy_host, proxy_port)) {
            task.message(handle(), "unusable proxy: " + *p.proxy, 3);
            return Outcome::kFail;
        }
        via_proxy = true;
    }

    int retries_left = kRetries;
    for (;;) {
        if (task.stop.load()) {
            return Outcome::kCancelled;
        }
        const Outcome outcome = attempt();
        close();
        // A transfer is summed up when it ends, never a line per read.
        if (received > 0) {
            runlog::write("received " + std::to_string(received) + " bytes of the body; " +
                          std::to_string(pos) + " of " + std::to_string(size) + " stored");
        }
        switch (outcome) {
            case Outcome::kRedirect:
                continue;
            case Outcome::kRetry:
                break;
            case Outcome::kFail:
                if (!failure.ok()) {
                    runlog::write("the connection failed: " + failure.message());
                    task.message(handle(), failure.message(), 3);
                }
                return outcome;
            case Outcome::kDone:
                runlog::write("the connection completed the file");
                return outcome;
            default:
                return outcome;
        }
        if (!failure.ok()) {
            task.message(handle(), failure.message(), 2);
        }
        if (retries_left == 0) {
            runlog::write("the connection failed: " + failure.message() + "; 999 retries used");
            task.message(handle(), "999 retries used", 3);
            return Outcome::kFail;
        }
        const int wait = g_retry_wait_ms.load();
        runlog::write("attempt at " + (via_proxy ? authority(proxy_host, proxy_port) : host_part) +
                      " failed: " + failure.message() + "; retry " +
                      std::to_string(kRetries - retries_left + 1) + " of " +
                      std::to_string(kRetries) + " in " + std::to_string(wait) + " ms");
        --retries_left;
        task.message(handle(), "等待5秒后重试", 1);
        if (!pause(task, Clock::now() + milliseconds(wait))) {
            return Outcome::kCancelled;
        }
    }
}

void connection_main(Task& task) noexcept {
    std::int64_t stored = 0;
    Outcome outcome = Outcome::kFail;
    std::uintptr_t handle = 0;
    try {
        auto connection = std::make_unique<Connection>(task);
        handle = connection->handle();
        task.raise(kEventConnectionStart, handle, 0, 0);
        outcome = connection->run();
        stored = connection->pos;
    } catch (...) {
        outcome = Outcome::kFail;
    }
    task.stored = stored;
    if (outcome == Outcome::kDone) {
        task.raise(kEventConnectionDone, handle, clamp32(stored), 0);
    } else {
        task.raise(kEventConnectionFailed, handle, clamp32(stored), 0);
    }
    task.end_connection();
}

Delivery delivery_of(const Event& e) {
    if (e.is_message) {
        return Delivery::kMessage;
    }
    return e.code == kEventEndOfTask ? Delivery::kEndOfTask : Delivery::kEvent;
}

void deliver(Task& task, const Event& e) {
    task.delivering.store(delivery_of(e));
    if (!task.torn_down.load()) {
        if (e.is_message) {
            task.param.messageHandler(e.connection, "", e.text.c_str(), e.level, task.handle());
        } else {
            task.param.eventHandler(e.code, e.connection, e.first, e.second, task.handle());
        }
    }
    task.delivering.store(Delivery::kNothing);
}

// Delivers queued events one at a time, in the order raised, until the connection has ended
// and the queue is empty. Takes the queue over in batches, so that the connection thread never
// waits for a handler.
void deliver_until_ended(Task& task) {
    std::deque<Event> batch;
    for (;;) {
        bool ended = false;
        {
            std::unique_lock lock(task.queue_mutex);
            if (task.queue.empty() && !task.connection_ended) {
                task.queue_cv.wait_for(lock, milliseconds(kQueueLookMs));
            }
            batch.swap(task.queue);
            ended = task.connection_ended;
        }
        for (const Event& e : batch) {
            deliver(task, e);
        }
        batch.clear();
        if (ended) {
            std::lock_guard lock(task.queue_mutex);
            if (task.queue.empty()) {
                return;
            }
        }
    }
}

void raise_end_of_task(Task& task, std::int32_t first) {
    if (task.param.eventHandler != nullptr) {
        deliver(task, Event{kEventEndOfTask, 0, first, 0, false, {}, 0});
    }
}

void worker_main(std::shared_ptr<Task> task) noexcept {
    task->worker.store(std::this_thread::get_id());
    try {
        if ((task->param.flags & kFlagUpload) != 0) {
            // Uploads are prepared but this product starts no transfer for them.
            task->connections_running.fetch_sub(1);
        } else if (task->url.scheme != Scheme::kHttp && task->url.scheme != Scheme::kHttps) {
            // FTP, MMS and RTSP are not supported by this product: the connection fails.
            task->raise(kEventConnectionStart, task->handle() + 1, 0, 0);
            task->raise(kEventConnectionFailed, task->handle() + 1, 0, 0);
            task->end_connection();
            deliver_until_ended(*task);
        } else {
            std::thread connection;
            try {
                connection = std::thread(connection_main, std::ref(*task));
            } catch (...) {
                task->raise(kEventConnectionFailed, 0, 0, 0);
                task->end_connection();
            }
            deliver_until_ended(*task);
            if (connection.joinable()) {
                connection.join();
            }
        }
        task->file.close();
        raise_end_of_task(*task, task->torn_down.load() ? clamp32(task->stored) : task->announced);
        task->release_slot();
    } catch (...) {
        task->release_slot();
    }
    task.reset();
    g_live_workers.fetch_sub(1);
}

// A handler that is running when the task is torn down still gets to return, within stopWait,
// since its owner's state goes away next. Not the end-of-task handler: its owner guards what it
// reads there, and the work it hands on may outlive the task. Nor the handler that called the
// tear-down: it waits for the tear-down to return, so waiting would only hold it to the deadline.
bool tear_down_waits_for_handler(const Task& task) {
    if (std::this_thread::get_id() == task.worker.load()) {
        return false;
    }
    const Delivery delivering = task.delivering.load();
    return delivering == Delivery::kMessage || delivering == Delivery::kEvent;
}

}  // namespace

Download::Download() : slot_(std::make_shared<Slot>()) {}
Download::~Download() {
    tear_down(*this);
}

bool add_task(Download& download, const TaskParam& param) {
    Slot& slot = *download.slot();
    std::lock_guard slot_lock(slot.mutex);
    if (slot.task) {
        return false;
    }
    auto task = std::make_shared<Task>();
    TaskParam& copy = task->param;
    copy = param;
    for (std::string* text : {&copy.url, &copy.localPath, &copy.ftpUser, &copy.ftpPassword,
                              &copy.uploadName, &copy.binaryExtensions, &copy.tlsPins}) {
        remove_line_ends(*text);
    }
    for (std::optional<std::string>* text : {&copy.proxy, &copy.referer}) {
        if (*text) {
            remove_line_ends(**text);
        }
    }
    copy.flags |= kFlagDownload;
    auto url = parse_url(copy.url);
    if (!url || !path_fits(copy.localPath) || !platform::parse_pins(copy.tlsPins, task->pins)) {
        return false;
    }
    task->url = std::move(*url);
    task->target_path = copy.localPath;
    task->slot = download.slot();
    do {
        task->id = g_next_id.fetch_add(1);
    } while (task->id == 0);
    task->connections_running.store(1);
    slot.state.store(static_cast<std::uint64_t>(task->id) << 32);
    slot.task = task;
    g_live_workers.fetch_add(1);
    try {
        std::thread worker(worker_main, task);
        worker.detach();
    } catch (...) {
        g_live_workers.fetch_sub(1);
        slot.task.reset();
        slot.state.store(0);
        return false;
    }
    return true;
}

std::int32_t bytes_done(const Download& download) {
    const std::uint64_t state = download.slot()->state.load(std::memory_order_acquire);
    return (state >> 32) != 0 ? static_cast<std::int32_t>(static_cast<std::uint32_t>(state)) : 0;
}

std::optional<std::string> target_path(const Download& download) {
    std::shared_ptr<Task> task;
    {
        std::lock_guard lock(download.slot()->mutex);
        task = download.slot()->task;
    }
    // Only there is the connection that chose the name over and joined.
    if (!task || task->worker.load() != std::this_thread::get_id() ||
        task->delivering.load() != Delivery::kEndOfTask) {
        return std::nullopt;
    }
    return task->target_path;
}

void tear_down(Download& download) {
    Slot& slot = *download.slot();
    std::shared_ptr<Task> task;
    {
        std::lock_guard lock(slot.mutex);
        task = slot.task;
    }
    if (!task) {
        return;
    }
    const auto deadline = Clock::now() + milliseconds(std::max(task->param.stopWait, 0));
    // The owner is going away: from here on no event reaches its handler.
    task->torn_down.store(true);
    task->stop.store(true);
    {
        std::lock_guard lock(task->queue_mutex);
        task->queue_cv.notify_one();
    }
    while (task->connections_running.load() > 0 && Clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(kStopStepMs));
    }
    while (tear_down_waits_for_handler(*task) && Clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(kStopStepMs));
    }
    task->release_slot();
}

namespace testing {
void set_retry_wait_ms(int ms) {
    g_retry_wait_ms.store(ms);
}
int live_workers() {
    return g_live_workers.load();
}
}  // namespace testing

}  // namespace zr::download
