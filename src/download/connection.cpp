// One connection of a task: attempts at fetching a piece of the file, each of which comes to one
// outcome (outcome.h), and the loop that does what each outcome's row says. In plain text or over
// TLS (https; through a proxy in a CONNECT tunnel); each attempt by its way on the route of the
// address it asks (proxy_route.h, system_proxy.h).
#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "download/delta_source.h"
#include "download/http.h"
#include "download/naming.h"
#include "download/outcome.h"
#include "download/proxy_route.h"
#include "download/retry_policy.h"
#include "download/service_task.h"
#include "download/system_proxy.h"
#include "download/test_seam.h"
#include "download/url.h"
#include "platform/random.h"
#include "platform/run_log.h"
#include "platform/socket.h"

namespace zr::download {

namespace {

using Clock = std::chrono::steady_clock;
using detail::clamp32;
using detail::kMaxSize;
using detail::Task;
using std::chrono::milliseconds;

constexpr std::size_t kReceiveBuffer = 20480;
constexpr int kMaxRedirects = 20;
// Kept bytes go into the file in pieces of at most this; the stop request is looked at between.
constexpr std::size_t kCopyChunk = 1u << 20;
// A request of the delta that fails this many attempts in a row without a byte gives way to the
// whole file: a way that breaks ranges would otherwise cost the 999 retries.
constexpr int kDeltaTries = 3;
// The mean of the retry wait, which the test seam's figure stands for.
constexpr int kNominalRetryWaitMs = (policy::kRetryWaitMinMs + policy::kRetryWaitMaxMs) / 2;

std::atomic<int> g_retry_wait_ms{kNominalRetryWaitMs};

// A wait of the policy as it is spent: as it is in the product, or shortened by the test seam,
// every kind of wait in the same proportion.
int spent_ms(int policy_ms) {
    const std::int64_t nominal = g_retry_wait_ms.load(std::memory_order_relaxed);
    return static_cast<int>(policy_ms * nominal / kNominalRetryWaitMs);
}

// One generator for the process, seeded once from the system's, so that machines cut off at the
// same moment draw different waits.
std::uint64_t draw() {
    static std::mutex mutex;
    static std::mt19937_64 engine(platform::system_random());
    std::lock_guard lock(mutex);
    return engine();
}

// Our clock, for a Retry-After date in an answer without a Date.
std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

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

bool redirect_status(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A body in chunks (or compressed) is not the file's bytes as they are.
Status unframed_body() {
    return Status(ErrorKind::kUnsupported, "a Transfer-Encoding other than identity");
}

std::string http_status(int status) {
    return "HTTP " + std::to_string(status);
}

// "1 request", "2 requests".
std::string counted(std::size_t n, const std::string& what) {
    return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

// The same server: scheme, host and port. Another one may have another way to it.
bool same_server(const Url& a, const Url& b) {
    return a.scheme == b.scheme && iequals(a.host, b.host) && a.port == b.port;
}

// The part of the file that a connection fetches and writes at its place: [first, end), of which
// the first `stored` bytes are in the file. A whole download is the piece [0, size), its end
// unknown until the first answer gives the size.
struct Piece {
    std::int64_t first = 0;
    std::int64_t end = -1;
    std::int64_t stored = 0;

    std::int64_t at() const { return first + stored; }
    bool complete() const { return end >= 0 && at() == end; }
};

// The delta of a task with a kept package (delta_source.h): first the new package's end, read once
// it is held, then the plan's pieces in the order of the file.
struct Delta {
    std::unique_ptr<DeltaSource> source;
    bool planned = false;
    std::uint64_t end_from = 0;       // the end held is the package's bytes from here on
    std::vector<std::uint8_t> held;   // its bytes
    std::vector<std::uint8_t> taken;  // the bytes of the end's piece under way
    int end_requests = 0;
    DeltaPlan plan;
    std::size_t next = 0;      // the plan's next piece
    std::int64_t in_file = 0;  // bytes it put into the file, each counted as received
    int failed = 0;            // attempts in a row at one of its requests that brought nothing
    Status unproven;           // why the proof could not take the bytes stored
    std::vector<std::uint8_t> chunk;  // for the kept bytes on their way into the file
};

// What a busy server asked for: its Retry-After in ms, not clamped yet; nothing without one.
struct BusyAnswer {
    std::optional<std::int64_t> retry_after_ms;
};

class Connection {
  public:
    explicit Connection(Task& task) : task_(task) {}

    // Attempts until one comes to an outcome whose row ends the connection.
    Outcome run();

    std::uintptr_t handle() const { return reinterpret_cast<std::uintptr_t>(this); }
    // The bytes of the file that are stored and counted.
    std::int64_t stored() const { return delta_ ? delta_->in_file : piece_.stored; }

  private:
    // The attempt, step by step. Each step that fails says why (why_) and the outcome.
    Outcome attempt();
    void take_settings();
    std::optional<Outcome> take_way();
    std::optional<Outcome> open();
    Outcome because(Outcome outcome, Status why);
    Outcome ended(Status failed, Outcome on_network, Outcome otherwise);
    Status tunnel();
    Status send(std::span<const char> data);
    Status receive(std::span<char> into, std::size_t& got);
    Status receive_header(std::size_t& have, std::size_t& end);
    Request request() const;
    std::optional<Outcome> take_answer(const Response& answer);
    Outcome take_redirect(const Response& answer);
    std::optional<Outcome> take_first_file(const Response& answer);
    std::optional<Outcome> make_file(const Response& answer, Piece piece);
    std::optional<Outcome> take_file_again(const Response& answer);
    std::optional<Outcome> take_part(const Response& answer);
    std::optional<Outcome> choose_path(std::string& path);
    // Keeps the answer's version for the continuations; says so for the first, and when it changes.
    void take_validator(const Response& answer, bool first);
    bool same_version(const Response& answer) const;
    Outcome receive_body();
    bool store();
    void close();

    // The delta, between attempts and inside them.
    void start_delta();
    std::optional<Outcome> take_end(const Response& answer);
    std::optional<Outcome> next_piece();
    std::optional<Outcome> read_end();
    std::optional<Outcome> copy_kept(const DeltaPiece& piece);
    void took(std::span<const char> bytes);
    Outcome in_the_delta(Outcome outcome);
    void drop_delta(const std::string& why);
    Outcome gave_way(const std::string& why);

    // Between attempts.
    int wait_before_retry(const OutcomeRule& rule, std::string& told);
    void start_over();
    void log_request(const Request& request) const;
    void log_answer(std::size_t header_end, const Response& answer) const;
    std::string attempt_target() const;
    std::string way_note() const;
    // The route's cursor hears how the attempt went, and says what it did.
    ProxyCursor::Turn tell_the_way(const OutcomeRule& rule);

    bool secure() const { return at_.scheme == Scheme::kHttps; }
    std::size_t read_size() const;
    // Receives for the header take no more than a read would, so that a speed limit holds from
    // the first byte, but always enough for a whole header.
    std::size_t header_ask() const { return std::max(read_size(), kMaxHeader); }

    Task& task_;

    // Where the requests go: the task's address, then each redirect's.
    Url at_;
    std::string full_url_;  // at_ whole, as a proxy is asked for it
    std::string referer_;
    std::vector<Cookie> cookies_;

    // The ways to the server: the route for the address asked, and the attempt's way on it.
    SystemProxy system_;
    std::optional<Url> routed_for_;  // the server whose route proxies_ is
    ProxyCursor proxies_{ProxyRoute{}};
    bool via_proxy_ = false;
    std::string proxy_host_;
    std::uint16_t proxy_port_ = kHttpPort;

    platform::Address address_;
    std::string resolved_for_;  // the authority that address_ belongs to; empty: none
    platform::Socket socket_;
    platform::TlsStream tls_;  // holds the socket once its handshake has passed
    bool over_tls_ = false;

    // The file: its size as the last whole answer gave it, and what tells its version.
    bool file_ready_ = false;
    std::int64_t size_ = 0;
    std::optional<std::string> validator_;
    Piece piece_;
    std::optional<Delta> delta_;

    // The attempt under way.
    Status why_;                 // why it came to its outcome
    bool asked_range_ = false;   // its request carried a Range line
    std::int64_t limit_ = 0;     // where in the file the bytes of its answer end
    bool size_told_ = false;     // its answer gave the file a size that the size event must tell
    std::size_t buffered_ = 0;   // bytes in buffer_ that belong at piece_.at(), not yet stored
    std::int64_t received_ = 0;  // body bytes it received, for the run log
    std::optional<BusyAnswer> busy_;

    int redirects_ = 0;
    int backoffs_ = 0;  // back-offs for a busy server since an answer was last taken
    std::array<char, kReceiveBuffer> buffer_{};
};

Outcome Connection::because(Outcome outcome, Status why) {
    why_ = std::move(why);
    return outcome;
}

// A stop beats everything; what the network does (no answer, a drop, a time-out) is on_network;
// anything else is the step's own refusal.
Outcome Connection::ended(Status failed, Outcome on_network, Outcome otherwise) {
    Outcome outcome = otherwise;
    if (failed.kind() == ErrorKind::kCancelled || task_.stop.load()) {
        outcome = Outcome::kStopped;
    } else if (failed.kind() == ErrorKind::kNetwork) {
        outcome = on_network;
    }
    return because(outcome, std::move(failed));
}

std::size_t Connection::read_size() const {
    const TaskParam& p = task_.param;
    std::size_t chunk =
        p.receiveChunk > 0 ? static_cast<std::size_t>(p.receiveChunk) : kReceiveBuffer;
    chunk = std::min(chunk, kReceiveBuffer);
    if (p.speedLimit > 0) {
        chunk = std::min(chunk, static_cast<std::size_t>(p.speedLimit));
    }
    return chunk;
}

void Connection::close() {
    tls_.close();
    socket_.close();
    over_tls_ = false;
}

Status Connection::send(std::span<const char> data) {
    const TaskParam& p = task_.param;
    return over_tls_ ? tls_.send_all(data, p.sendTimeout, task_.stop)
                     : socket_.send_all(data, p.sendTimeout, task_.stop);
}

Status Connection::receive(std::span<char> into, std::size_t& got) {
    const TaskParam& p = task_.param;
    return over_tls_ ? tls_.receive(into, got, p.receiveTimeout, task_.stop)
                     : socket_.receive(into, got, p.receiveTimeout, task_.stop);
}

// The task's address, before the first attempt.
void Connection::take_settings() {
    const TaskParam& p = task_.param;
    at_ = task_.url;
    full_url_ = full_url(at_);
    referer_ = p.referer ? *p.referer : p.url.substr(0, p.url.rfind('/'));
}

// The attempt's way: the cursor's entry on the route of the server asked. The route is asked for
// the task's address and again for each redirect to another server, since the user's rules (a
// scheme's own proxy, the bypass list, the script's answer) may name another way there; it may
// take the system's look-up, up to its limit, and about 10 ms after a stop.
std::optional<Outcome> Connection::take_way() {
    if (!routed_for_ || !same_server(*routed_for_, at_)) {
        const bool first = !routed_for_;
        proxies_ = ProxyCursor(task_route(task_.param, system_, full_url_, task_.stop));
        routed_for_ = at_;
        runlog::write(
            (first ? std::string("proxy: ") : "proxy for " + address_for_log(full_url_) + ": ") +
            proxies_.route().why);
        if (task_.stop.load()) {
            return because(Outcome::kStopped, Status(ErrorKind::kCancelled, "stopped"));
        }
    }
    const ProxyEntry& way = proxies_.entry();
    via_proxy_ = !way.direct();
    if (via_proxy_ && !split_host_port(way.proxy, kHttpPort, proxy_host_, proxy_port_)) {
        return because(Outcome::kBadSetting,
                       Status(ErrorKind::kFormat, "unusable proxy: " + proxy_for_log(way.proxy)));
    }
    return std::nullopt;
}

// The proxy opens a tunnel to the server for CONNECT and says so with a 2xx; anything else is
// its refusal (a 407 asks for credentials that we do not have).
Status Connection::tunnel() {
    const std::string to = authority(at_.host, at_.port);
    runlog::write("request: CONNECT " + to + " to the proxy " +
                  authority(proxy_host_, proxy_port_));
    if (Status sent = send(build_connect(to)); !sent.ok()) {
        return sent;
    }
    std::size_t have = 0;
    std::size_t end = 0;
    if (Status received = receive_header(have, end); !received.ok()) {
        return received;
    }
    Response answer;
    if (Status parsed = parse_response(std::string_view(buffer_.data(), end), answer);
        !parsed.ok()) {
        return parsed;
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
        const std::size_t ask = std::min(buffer_.size() - have, header_ask());
        if (Status received = receive(std::span(buffer_).subspan(have, ask), got); !received.ok()) {
            return received;
        }
        if (got == 0) {
            return Status(ErrorKind::kNetwork, "closed before the end of the header");
        }
        have += got;
        const HeaderScan scan = find_header_end(std::span(buffer_.data(), have), end);
        if (scan == HeaderScan::kComplete) {
            return {};
        }
        if (scan == HeaderScan::kTooLong) {
            return Status(ErrorKind::kLimit, "header longer than 4097 bytes");
        }
    }
}

// Once the file exists, every request asks for the rest of the piece, of the version the file
// holds the start of; with nothing of a whole file stored it asks for all of it, in the plain
// form, so that a server which changed the file answers with the new one whole.
Request Connection::request() const {
    Request r;
    r.host_part = at_.host_part;
    r.target = at_.target;
    r.full_url = full_url_;
    // In a tunnel the request goes to the server itself, in the direct form.
    r.via_proxy = via_proxy_ && !secure();
    r.referer = referer_;
    r.cookie = cookie_for(cookies_, at_.host, secure());
    if (delta_ && !file_ready_) {
        // The package's end says its size and where its entries lie; nothing names a version yet.
        r.range = ByteRange::tail(static_cast<std::int64_t>(kEndRequest));
    } else if (file_ready_ && (piece_.at() > 0 || piece_.end != size_)) {
        r.range = piece_.end == size_ ? ByteRange::from(piece_.at())
                                      : ByteRange::between(piece_.at(), piece_.end - 1);
        if (validator_) {
            r.if_range = *validator_;
        }
    }
    return r;
}

// One connection: TCP to the server or the proxy, for https the proxy's tunnel and then the
// handshake, which has connectTimeout of its own however the server paces it. No byte of the
// server's reaches the exchange before its certificate has passed every check.
std::optional<Outcome> Connection::open() {
    const TaskParam& p = task_.param;
    const Outcome unreachable =
        via_proxy_ ? Outcome::kProxyUnreachable : Outcome::kServerUnreachable;
    const std::string& name = via_proxy_ ? proxy_host_ : at_.host;
    const std::uint16_t port = via_proxy_ ? proxy_port_ : at_.port;
    const std::string to = authority(name, port);
    if (!file_ready_ || to != resolved_for_) {
        // Before the file exists every retry starts from the name lookup; continuations go
        // back to the address that gave us the file, unless they take another way.
        resolved_for_.clear();
        if (Status resolved = platform::resolve(name, port, address_); !resolved.ok()) {
            return ended(std::move(resolved), unreachable, unreachable);
        }
        resolved_for_ = to;
    }
    close();
    if (Status connected = socket_.connect(address_, p.connectTimeout, task_.stop);
        !connected.ok()) {
        return ended(std::move(connected), unreachable, unreachable);
    }
    if (!secure()) {
        return std::nullopt;
    }
    if (via_proxy_) {
        if (Status tunnelled = tunnel(); !tunnelled.ok()) {
            return ended(std::move(tunnelled), Outcome::kDropped, Outcome::kRefusedByProxy);
        }
    }
    Status shaken =
        tls_.start(std::move(socket_), at_.host, task_.pins, p.connectTimeout, task_.stop);
    if (!shaken.ok()) {
        return ended(std::move(shaken), Outcome::kDropped, Outcome::kTlsRefused);
    }
    over_tls_ = true;
    return std::nullopt;
}

Outcome Connection::attempt() {
    why_ = Status();
    received_ = 0;
    buffered_ = 0;
    size_told_ = false;
    busy_.reset();
    if (delta_ && file_ready_ && piece_.complete()) {
        if (const std::optional<Outcome> over = next_piece()) {
            return *over;
        }
    }
    if (const std::optional<Outcome> unusable = take_way()) {
        return *unusable;
    }
    if (const std::optional<Outcome> failed = open()) {
        return *failed;
    }
    const Request ask = request();
    asked_range_ = ask.range.has_value();
    log_request(ask);
    if (Status sent = send(build_request(ask)); !sent.ok()) {
        return ended(std::move(sent), Outcome::kDropped, Outcome::kDropped);
    }
    std::size_t have = 0;
    std::size_t end = 0;
    if (Status received = receive_header(have, end); !received.ok()) {
        return ended(std::move(received), Outcome::kDropped, Outcome::kRefusedByServer);
    }
    Response answer;
    if (Status parsed = parse_response(std::string_view(buffer_.data(), end), answer);
        !parsed.ok()) {
        return because(Outcome::kRefusedByServer, std::move(parsed));
    }
    log_answer(end, answer);
    if (const std::optional<Outcome> refused = take_answer(answer)) {
        return *refused;
    }

    // Taken: the body bytes that came with the header begin the first read.
    backoffs_ = 0;
    buffered_ = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(have - end), limit_ - piece_.at()));
    std::memmove(buffer_.data(), buffer_.data() + end, buffered_);
    received_ = static_cast<std::int64_t>(buffered_);
    task_.add_received(received_);
    if (size_told_) {
        task_.raise(kEventSize, handle(), static_cast<std::int32_t>(size_), 0);
    }
    return receive_body();
}

// Every answer's fate in one place: a busy server is waited for; a redirect is followed before
// the file exists and refused after; a 200 brings a whole file, a 206 the part asked for;
// anything else is refused.
std::optional<Outcome> Connection::take_answer(const Response& answer) {
    const int status = answer.status;
    if (policy::busy_status(status)) {
        busy_ = BusyAnswer{retry_after_ms(answer, now_seconds())};
        std::string said = http_status(status);
        if (answer.retry_after) {
            said += ", Retry-After: " + *answer.retry_after;
        }
        return because(Outcome::kBusy, Status(ErrorKind::kProtocol, said));
    }
    const std::string refusal =
        (file_ready_ ? "continuation answered " : "HTTP ") + std::to_string(status);
    if (redirect_status(status)) {
        if (file_ready_) {
            return because(Outcome::kRefusedByServer, Status(ErrorKind::kProtocol, refusal));
        }
        return take_redirect(answer);
    }
    if (status == 200) {
        // The whole file: a server that ignores ranges, or one that holds another version now.
        if (delta_) {
            drop_delta((file_ready_ ? "a range" : "the end's range") +
                       std::string(" was answered with 200, the whole package"));
        }
        return file_ready_ ? take_file_again(answer) : take_first_file(answer);
    }
    if (status == 206) {
        if (!asked_range_) {
            if (!file_ready_) {
                task_.announced = -1;  // a first answer must say how large the whole file is
            }
            return because(
                Outcome::kRefusedByServer,
                Status(ErrorKind::kProtocol, file_ready_ ? "206 to a request without a range"
                                                         : "206 to the first request"));
        }
        return file_ready_ || !delta_ ? take_part(answer) : take_end(answer);
    }
    return because(Outcome::kRefusedByServer, Status(ErrorKind::kProtocol, refusal));
}

// The request stays a GET without a body whatever the redirect's status (303 asks for that,
// 307 and 308 for the method we used, which is GET).
Outcome Connection::take_redirect(const Response& answer) {
    if (!answer.location) {
        return because(Outcome::kRefusedByServer,
                       Status(ErrorKind::kProtocol, "redirect without a location"));
    }
    if (++redirects_ > kMaxRedirects) {
        return because(Outcome::kRefusedByServer,
                       Status(ErrorKind::kLimit, "more than 20 redirects in a row"));
    }
    // The cookie belongs to the host that set it, over the scheme it came over.
    Cookie cookie{answer.cookie.value_or(""), at_.host, secure()};
    if (Status followed = follow_location(at_, referer_, *answer.location); !followed.ok()) {
        return because(Outcome::kRefusedByServer, std::move(followed));
    }
    full_url_ = full_url(at_);
    if (!cookie.value.empty()) {
        keep_cookie(cookies_, std::move(cookie));
    }
    return Outcome::kRedirected;
}

std::optional<Outcome> Connection::choose_path(std::string& path) {
    const auto existing = platform::readable_file_size(path);
    if (!existing) {
        return std::nullopt;
    }
    std::int32_t choice = kRenameAutomatically;
    if (task_.param.eventHandler != nullptr) {
        if (task_.torn_down.load()) {
            return because(Outcome::kStopped, Status(ErrorKind::kCancelled, "torn down"));
        }
        choice = task_.param.eventHandler(kEventSameName, handle(), clamp32(*existing),
                                          clamp32(size_), task_.handle());
    }
    if (choice == kHandlerRenamed) {
        return std::nullopt;
    }
    if (choice != kRenameAutomatically) {
        return because(Outcome::kGaveUp,
                       Status(ErrorKind::kCancelled, "the same-name handler gave up"));
    }
    auto free = free_name(path, [](const std::string& candidate) {
        return platform::readable_file_size(candidate).has_value();
    });
    if (!free) {
        return because(Outcome::kNoFile, Status(ErrorKind::kLimit, "no free name beside " + path));
    }
    path = std::move(*free);
    return std::nullopt;
}

// The first 200: its size is the file's, and the file is made at that size.
std::optional<Outcome> Connection::take_first_file(const Response& answer) {
    if (!answer.content_length) {
        task_.announced = -1;
        task_.message(handle(), "无法获得文件大小", 3);
        return because(Outcome::kRefusedByServer,
                       Status(ErrorKind::kProtocol, "200 without Content-Length"));
    }
    if (*answer.content_length > kMaxSize) {
        return because(Outcome::kRefusedByServer, Status(ErrorKind::kLimit, "size over 2 GiB"));
    }
    // The body is what we store; a redirect's or a refusal's is never read.
    if (answer.other_transfer_coding) {
        return because(Outcome::kRefusedByServer, unframed_body());
    }
    size_ = *answer.content_length;
    task_.announced = static_cast<std::int32_t>(size_);
    return make_file(answer, Piece{0, size_, 0});
}

// The file at the size that the first answer gave, its name chosen as the task says; the answer's
// bytes go into piece.
std::optional<Outcome> Connection::make_file(const Response& answer, Piece piece) {
    std::string path = task_.target_path;
    if (names_folder(path)) {
        auto name = remote_file_name(answer.disposition_name, at_.target);
        if (!name) {
            return because(Outcome::kNoFile,
                           Status(ErrorKind::kFormat, "no usable file name in the answer"));
        }
        path += *name;
        if (!path_fits(path)) {
            return because(Outcome::kNoFile, Status(ErrorKind::kLimit, "path too long: " + path));
        }
    }
    if (const std::optional<Outcome> refused = choose_path(path)) {
        return refused;
    }
    if (Status created = task_.file.create(path, size_); !created.ok()) {
        return because(Outcome::kNoFile, std::move(created));
    }
    task_.target_path = std::move(path);
    file_ready_ = true;
    piece_ = piece;
    limit_ = size_;
    take_validator(answer, true);
    task_.raise(kEventBlockStart, handle(), 0, static_cast<std::int32_t>(size_));
    size_told_ = true;
    return std::nullopt;
}

// A 200 once the file exists: the server sent the whole file, because it changed (our If-Range
// did not match) or because it ignores ranges. Either way it is the file from its first byte, one
// version whole, and goes into the same file from there; a new length becomes the file's.
std::optional<Outcome> Connection::take_file_again(const Response& answer) {
    if (answer.other_transfer_coding) {
        return because(Outcome::kRefusedByServer, unframed_body());
    }
    if (!answer.content_length) {
        return because(Outcome::kWrongPart, Status(ErrorKind::kProtocol,
                                                   "200 without Content-Length to a continuation"));
    }
    const std::int64_t length = *answer.content_length;
    if (length > kMaxSize) {
        return because(Outcome::kRefusedByServer, Status(ErrorKind::kLimit, "size over 2 GiB"));
    }
    if (length <= 0) {
        return because(Outcome::kNoFile,
                       Status(ErrorKind::kProtocol, "the file on the server is empty now"));
    }
    const std::optional<std::string> version = validator_of(answer);
    std::string line;
    if (length != size_) {
        if (Status resized = task_.file.resize(length); !resized.ok()) {
            return because(Outcome::kNoFile, std::move(resized));
        }
        line = "the file on the server changed: " + std::to_string(length) + " bytes instead of " +
               std::to_string(size_) + "; the package's size is " + std::to_string(length) +
               " bytes now";
        size_ = length;
        task_.announced = static_cast<std::int32_t>(length);
        size_told_ = true;
    } else if (validator_ && version != validator_) {
        line = "the file on the server changed (its size is the same)";
    } else {
        line = "the server sent the whole file again";
    }
    runlog::write(line + "; it is written again from its first byte");
    task_.add_received(-piece_.stored);
    piece_ = Piece{0, size_, 0};
    limit_ = size_;
    take_validator(answer, false);
    return std::nullopt;
}

// A 206 to our range: it must hold the file we have the start of, from the byte asked for. One
// of another file (another total, another version) means the file changed: the next attempt
// takes the new one from its start. One from elsewhere in the file is asked for again.
std::optional<Outcome> Connection::take_part(const Response& answer) {
    if (answer.other_transfer_coding) {
        return because(Outcome::kRefusedByServer, unframed_body());
    }
    const std::optional<ContentRange>& range = answer.content_range;
    if (!range || range->first < 0) {
        return because(Outcome::kWrongPart,
                       Status(ErrorKind::kProtocol, "206 without the range that it holds"));
    }
    if (range->total >= 0 && range->total != size_) {
        return because(
            Outcome::kFileChanged,
            Status(ErrorKind::kProtocol, "206 of a file of " + std::to_string(range->total) +
                                             " bytes, ours has " + std::to_string(size_)));
    }
    if (!same_version(answer)) {
        return because(Outcome::kFileChanged,
                       Status(ErrorKind::kProtocol, "206 of another version of the file"));
    }
    if (range->first != piece_.at()) {
        return because(
            Outcome::kWrongPart,
            Status(ErrorKind::kProtocol, "206 from byte " + std::to_string(range->first) +
                                             ", asked from " + std::to_string(piece_.at())));
    }
    if (answer.content_length && *answer.content_length != range->last - range->first + 1) {
        return because(Outcome::kWrongPart,
                       Status(ErrorKind::kProtocol, "206 whose length is not its range's"));
    }
    limit_ = std::min(range->last + 1, piece_.end);
    return std::nullopt;
}

// A server that ignores If-Range still names the version it sends; one that names another
// version than ours sends another file's bytes.
bool Connection::same_version(const Response& answer) const {
    if (!validator_) {
        return true;
    }
    const bool by_tag = validator_->front() == '"';
    const std::optional<std::string>& theirs = by_tag ? answer.etag : answer.last_modified;
    return !theirs || *theirs == *validator_;
}

void Connection::take_validator(const Response& answer, bool first) {
    std::optional<std::string> version = validator_of(answer);
    if (!first && version == validator_) {
        return;
    }
    validator_ = std::move(version);
    if (!validator_) {
        runlog::write(
            "the answer names no version of the file: a continuation can't tell a "
            "replaced file");
    } else {
        runlog::write(std::string("continuations ask for this version of the file: ") +
                      (validator_->front() == '"' ? "ETag " : "Last-Modified ") + *validator_);
    }
}

// Writes the buffer at the piece's end. Bytes that the file can't take are taken back from the
// count, so that the bytes received never claim more than the file holds.
bool Connection::store() {
    if (buffered_ == 0) {
        return true;
    }
    Status stored = task_.file.write(piece_.at(), std::span(buffer_.data(), buffered_));
    const bool ok = stored.ok();
    if (ok) {
        if (delta_) {
            took(std::span(buffer_.data(), buffered_));
        }
        piece_.stored += static_cast<std::int64_t>(buffered_);
    } else {
        task_.add_received(-static_cast<std::int64_t>(buffered_));
        why_ = std::move(stored);
    }
    buffered_ = 0;
    return ok;
}

// Each read asks for receiveChunk bytes (a speed limit's share when set) and collects them
// from as many receives as it takes; the buffer goes into the file when it is full, when the
// answer's bytes are complete and before a retry.
Outcome Connection::receive_body() {
    const TaskParam& p = task_.param;
    const std::size_t chunk = read_size();
    std::size_t read_from = 0;  // where the current read begins in the buffer
    std::optional<Outcome> outcome;
    for (;;) {
        if (read_from == buffer_.size() ||
            piece_.at() + static_cast<std::int64_t>(read_from) == limit_) {
            if (!store()) {
                // The disk did not take them: the attempt fails like a broken connection.
                return task_.stop.load() ? Outcome::kStopped : Outcome::kDiskRefused;
            }
            read_from = 0;
            if (piece_.complete()) {
                return delta_ ? Outcome::kPieceStored : Outcome::kCompleted;
            }
            if (piece_.at() == limit_) {
                return because(Outcome::kDropped,
                               Status(ErrorKind::kNetwork,
                                      "the answer's part ends at byte " + std::to_string(limit_)));
            }
        }
        // A busy socket never waits, so the stop request is looked at here too.
        if (task_.stop.load(std::memory_order_relaxed)) {
            outcome = Outcome::kStopped;
            break;
        }
        const auto started = p.speedLimit > 0 ? Clock::now() : Clock::time_point();
        const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(
            static_cast<std::int64_t>(std::min(chunk, buffer_.size() - read_from)),
            limit_ - piece_.at() - static_cast<std::int64_t>(read_from)));
        const std::size_t read_end = read_from + want;
        while (buffered_ < read_end) {
            std::size_t got = 0;
            Status received =
                receive(std::span(buffer_).subspan(buffered_, read_end - buffered_), got);
            if (!received.ok() || got == 0) {
                // A close before the end is a retry cause like a failed read (over TLS, an end
                // without close_notify is such a failure); what arrived is stored, and the rest
                // comes with a continuation.
                outcome =
                    received.ok()
                        ? because(Outcome::kDropped,
                                  Status(ErrorKind::kNetwork, "closed before the end of the body"))
                        : ended(std::move(received), Outcome::kDropped, Outcome::kDropped);
                break;
            }
            buffered_ += got;
            received_ += static_cast<std::int64_t>(got);
            task_.add_received(static_cast<std::int64_t>(got));
        }
        if (outcome) {
            break;
        }
        read_from = read_end;
        task_.raise(kEventData, handle(), static_cast<std::int32_t>(want), 0);
        if (p.speedLimit > 0 && !pause(task_, started + std::chrono::seconds(1))) {
            outcome = Outcome::kStopped;
            break;
        }
    }
    // A failed store has taken its bytes back: the continuation asks for them again.
    static_cast<void>(store());
    return *outcome;
}

// What went out, for the run log: the request line and where it went; the address never with
// its query.
void Connection::log_request(const Request& request) const {
    const std::string_view target = request.via_proxy ? request.full_url : request.target;
    std::string line =
        "request: GET " + address_for_log(encode_target(target)) + " HTTP/1.1 to " + at_.host_part;
    if (via_proxy_) {
        line += secure() ? " in a tunnel through the proxy " : " through the proxy ";
        line += authority(proxy_host_, proxy_port_);
    }
    line += way_note();
    if (over_tls_) {
        line += std::string(" over ") + tls_.protocol();
    }
    if (request.range) {
        line += ", Range: " + range_value(*request.range);
        if (!request.if_range.empty()) {
            line += ", If-Range: " + std::string(request.if_range);
        }
    }
    runlog::write(line);
}

// What came back: the status line and the fields that decide what we do; never a cookie's
// value, nor a location's query.
void Connection::log_answer(std::size_t header_end, const Response& answer) const {
    const std::string_view head(buffer_.data(), header_end);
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
        line += "; Location: " + address_for_log(*answer.location);
    }
    if (answer.retry_after) {
        line += "; Retry-After: " + *answer.retry_after;
    }
    if (answer.cookie) {
        line += "; Set-Cookie: (a cookie, its value is not logged)";
    }
    runlog::write(line);
}

std::string Connection::attempt_target() const {
    return (via_proxy_ ? authority(proxy_host_, proxy_port_) : at_.host_part) + way_note();
}

// Where on its route the attempt's way is, when the route has more than one.
std::string Connection::way_note() const {
    const std::size_t ways = proxies_.route().entries.size();
    if (ways < 2) {
        return {};
    }
    return std::string(" (") + (via_proxy_ ? "" : "direct, ") + "entry " +
           std::to_string(proxies_.position() + 1) + " of " + std::to_string(ways) + ")";
}

// A way that took the connection stays, whatever came over it; one that did not is left as the
// route's kind says, at once for a way not yet tried.
ProxyCursor::Turn Connection::tell_the_way(const OutcomeRule& rule) {
    switch (rule.way) {
        case Way::kReached:
            proxies_.reached();
            break;
        case Way::kUnreachable:
            return proxies_.unreachable(why_.message());
        case Way::kUntried:
            break;
    }
    return {};
}

// The wait that the row asks for: the retry wait, drawn afresh; or for a busy server its
// Retry-After, clamped and spread above, else the next back-off. told gets what the log says of
// it.
int Connection::wait_before_retry(const OutcomeRule& rule, std::string& told) {
    if (rule.next != Next::kWaitForServer || !busy_) {
        return policy::retry_wait_ms(draw());
    }
    const int wait = policy::busy_wait_ms(busy_->retry_after_ms, backoffs_, draw());
    if (busy_->retry_after_ms) {
        const int asked = policy::clamped_retry_after_ms(*busy_->retry_after_ms);
        told = std::string(" (Retry-After ") +
               (asked != *busy_->retry_after_ms ? "clamped to " : "") + std::to_string(asked) +
               " ms, spread by " + std::to_string(wait - asked) + " ms)";
    } else {
        told = " (back-off " + std::to_string(backoffs_ + 1) + ")";
        ++backoffs_;
    }
    return wait;
}

// What is stored belongs to a file the server no longer has: the piece is asked for again from
// its first byte, into the same file, as the whole new file.
void Connection::start_over() {
    if (delta_) {
        drop_delta("the file on the server changed");
        return;
    }
    task_.add_received(-piece_.stored);
    piece_.stored = 0;
}

// With a kept package the task fetches only what changed; without one, or when it can't be read,
// the whole file as always.
void Connection::start_delta() {
    const DeltaSourceMaker& make = task_.param.keptPackage;
    if (!make) {
        return;
    }
    try {
        std::unique_ptr<DeltaSource> source = make();
        if (!source) {
            return;
        }
        if (Status opened = source->open(); !opened.ok()) {
            runlog::write("delta: no kept package to build on: " + opened.message());
            return;
        }
        runlog::write("delta: the kept package is read; the new package's end comes first");
        delta_.emplace();
        delta_->source = std::move(source);
    } catch (const std::exception&) {
        delta_.reset();
        runlog::write("delta: no kept package to build on: out of memory");
    }
}

// The answer to the end's request: the package's last bytes and, in its Content-Range, its size,
// at which the file is made. An answer of another shape comes from a way that mangles ranges.
std::optional<Outcome> Connection::take_end(const Response& answer) {
    const std::optional<ContentRange>& range = answer.content_range;
    if (!range || range->first < 0 || range->total < 0) {
        return gave_way("the end's answer does not say the package's size");
    }
    const std::int64_t total = range->total;
    const std::int64_t from = std::max<std::int64_t>(total - std::int64_t{kEndRequest}, 0);
    if (range->first != from || range->last != total - 1 ||
        (answer.content_length && *answer.content_length != total - from)) {
        return gave_way("the end's range was answered with bytes " + std::to_string(range->first) +
                        "-" + std::to_string(range->last) + "/" + std::to_string(total));
    }
    if (total > kMaxSize) {
        return gave_way("the end's answer names a package of 2 GiB or more");
    }
    if (answer.other_transfer_coding) {
        return gave_way("the end's answer comes in a Transfer-Encoding other than identity");
    }
    size_ = total;
    task_.announced = static_cast<std::int32_t>(size_);
    return make_file(answer, Piece{from, size_, 0});
}

// Bytes of the server's, stored: the end's are held for its reading, the plan's go to the proof.
void Connection::took(std::span<const char> bytes) {
    Delta& d = *delta_;
    d.in_file += static_cast<std::int64_t>(bytes.size());
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    if (!d.planned) {
        d.taken.insert(d.taken.end(), data, data + bytes.size());
    } else if (d.unproven.ok()) {
        d.unproven = d.source->absorb(static_cast<std::uint64_t>(piece_.at()),
                                      std::span(data, bytes.size()));
    }
}

// Between the delta's pieces: the end read once it is held, then the plan's pieces in order, the
// kept ones copied at once. Nothing while a request of the server's is to go out (piece_ says
// which); else what the delta came to: the file proven, given up, or the task stopped.
std::optional<Outcome> Connection::next_piece() {
    try {
        if (!delta_->planned) {
            if (const std::optional<Outcome> read = read_end()) {
                return read;
            }
            if (!delta_->planned) {
                return std::nullopt;  // more of the end
            }
        }
        Delta& d = *delta_;
        if (!d.unproven.ok()) {
            return gave_way(d.unproven.message());
        }
        while (d.next < d.plan.pieces.size()) {
            const DeltaPiece& piece = d.plan.pieces[d.next++];
            if (piece.offset > static_cast<std::uint64_t>(size_) ||
                piece.length > static_cast<std::uint64_t>(size_) - piece.offset) {
                return gave_way("the plan names bytes outside the package");
            }
            switch (piece.from) {
                case DeltaPiece::From::kServer:
                    piece_ = Piece{static_cast<std::int64_t>(piece.offset),
                                   static_cast<std::int64_t>(piece.offset + piece.length), 0};
                    return std::nullopt;
                case DeltaPiece::From::kEnd:
                    if (Status absorbed = d.source->absorb(piece.offset, d.held); !absorbed.ok()) {
                        return gave_way(absorbed.message());
                    }
                    break;
                case DeltaPiece::From::kKept:
                    if (const std::optional<Outcome> over = copy_kept(piece)) {
                        return over;
                    }
                    break;
            }
        }
        if (Status proof = d.source->proven(); !proof.ok()) {
            return gave_way(proof.message());
        }
        runlog::write(
            "delta: the rebuilt package is the signed one: " + std::to_string(d.plan.copied_bytes) +
            " bytes copied, " + std::to_string(d.plan.fetched_bytes) + " fetched in " +
            counted(static_cast<std::size_t>(d.end_requests) + d.plan.requests, "request"));
        piece_ = Piece{0, size_, size_};
        delta_.reset();
        return Outcome::kCompleted;
    } catch (const std::exception&) {
        return gave_way("out of memory");
    }
}

// The end held so far, with the piece just stored before it: the delta's plan, a request for more
// of it, or the whole file.
std::optional<Outcome> Connection::read_end() {
    Delta& d = *delta_;
    d.taken.insert(d.taken.end(), d.held.begin(), d.held.end());
    d.held.swap(d.taken);
    d.taken.clear();
    d.end_from = static_cast<std::uint64_t>(piece_.first);
    ++d.end_requests;
    EndReading r = d.source->read_end(static_cast<std::uint64_t>(size_), d.end_from, d.held);
    if (r.end_known) {
        const NewPackageEnd& end = r.plan.end;
        runlog::write("new package: " + std::to_string(end.size) + " bytes, " +
                      std::to_string(end.entries) + " entries, version " +
                      (end.version.empty() ? "unknown" : end.version) +
                      (end.key_id.empty() ? "" : " (key " + end.key_id + ")"));
    }
    switch (r.verdict) {
        case EndReading::Verdict::kMore:
            if (r.more_from >= d.end_from) {
                return gave_way("the end asks for bytes that it holds");
            }
            piece_ = Piece{static_cast<std::int64_t>(r.more_from),
                           static_cast<std::int64_t>(d.end_from), 0};
            return std::nullopt;
        case EndReading::Verdict::kWhole:
            return gave_way(r.why.message());
        case EndReading::Verdict::kPlan:
            break;
    }
    d.plan = std::move(r.plan);
    d.planned = true;
    d.taken.shrink_to_fit();
    runlog::write(
        "delta: " + std::to_string(d.plan.copied_entries) + " entries, " +
        std::to_string(d.plan.copied_bytes) + " bytes copied from the kept package; " +
        std::to_string(d.plan.fetched_bytes) + " bytes fetched, of them " +
        std::to_string(d.plan.fetched_bytes - (static_cast<std::uint64_t>(size_) - d.end_from)) +
        " in " + counted(d.plan.requests, "range request"));
    return std::nullopt;
}

// A piece of the kept package into the file, counted as received as it goes, so the bar moves.
std::optional<Outcome> Connection::copy_kept(const DeltaPiece& piece) {
    Delta& d = *delta_;
    d.chunk.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kCopyChunk, piece.length)));
    for (std::uint64_t done = 0; done < piece.length;) {
        if (task_.stop.load(std::memory_order_relaxed)) {
            return because(Outcome::kStopped, Status(ErrorKind::kCancelled, "stopped"));
        }
        const auto n =
            static_cast<std::size_t>(std::min<std::uint64_t>(d.chunk.size(), piece.length - done));
        const std::span<std::uint8_t> bytes(d.chunk.data(), n);
        const std::uint64_t at = piece.offset + done;
        Status copied = d.source->read_kept(piece.kept_offset + done, bytes);
        if (copied.ok()) {
            copied = task_.file.write(static_cast<std::int64_t>(at),
                                      std::span(reinterpret_cast<const char*>(bytes.data()), n));
        }
        if (copied.ok()) {
            copied = d.source->absorb(at, bytes);
        }
        if (!copied.ok()) {
            return gave_way("the kept bytes at " + std::to_string(piece.kept_offset + done) + ": " +
                            copied.message());
        }
        task_.add_received(static_cast<std::int64_t>(n));
        d.in_file += static_cast<std::int64_t>(n);
        done += n;
    }
    return std::nullopt;
}

// What an attempt's outcome comes to in a delta: a refusal gives way to the whole file at once, and
// so does a request that fails again and again, each time before a byte came (a way that breaks
// ranges).
Outcome Connection::in_the_delta(Outcome outcome) {
    if (!delta_) {
        return outcome;
    }
    const OutcomeRule& rule = rule_of(outcome);
    if (rule.delta_gives_way) {
        return gave_way(std::string(rule.says) + ": " + why_.message());
    }
    if (received_ > 0) {
        delta_->failed = 0;
    } else if (rule.fails_delta && ++delta_->failed == kDeltaTries) {
        drop_delta(std::to_string(kDeltaTries) +
                   " attempts in a row at one of its requests: " + why_.message());
    }
    return outcome;
}

// The file is fetched whole from its first byte, into the same file, and never by a delta again:
// what the delta counted is taken back.
void Connection::drop_delta(const std::string& why) {
    runlog::write("delta: fetching the whole package: " + why);
    task_.add_received(-delta_->in_file);
    delta_.reset();
    if (file_ready_) {
        piece_ = Piece{0, size_, 0};
        limit_ = size_;
    }
}

Outcome Connection::gave_way(const std::string& why) {
    drop_delta(why);
    return because(Outcome::kDeltaGivenUp, Status(ErrorKind::kProtocol, why));
}

// The retry policy in one loop: cancellation first, one outcome per attempt and its row says
// what follows: the end, another attempt at once, or one after a wait; 999 retries for the
// connection's whole life across all causes.
Outcome Connection::run() {
    take_settings();
    start_delta();
    int retries = 0;
    for (;;) {
        Outcome outcome = Outcome::kStopped;
        if (!task_.stop.load()) {
            outcome = attempt();
        }
        close();
        // A transfer is summed up when it ends, never a line per read.
        if (received_ > 0) {
            runlog::write("received " + std::to_string(received_) + " bytes of the body; " +
                          std::to_string(stored()) + " of " + std::to_string(size_) + " stored");
        }
        const std::string target = attempt_target();  // before the cursor moves on
        const ProxyCursor::Turn turn = tell_the_way(rule_of(outcome));
        outcome = in_the_delta(outcome);
        const OutcomeRule& rule = rule_of(outcome);
        switch (rule.next) {
            case Next::kAskAgain:
                continue;
            case Next::kEnd:
                if (outcome == Outcome::kCompleted) {
                    runlog::write(std::string(rule.says));
                } else if (outcome != Outcome::kStopped) {
                    runlog::write("the connection failed: " + std::string(rule.says) + ": " +
                                  why_.message());
                    task_.message(handle(), why_.message(), 3);
                }
                return outcome;
            case Next::kRetry:
            case Next::kWaitForServer:
                break;
        }
        task_.message(handle(), why_.message(), 2);
        if (retries == policy::kRetries) {
            runlog::write("the connection failed: " + std::string(rule.says) + ": " +
                          why_.message() + "; 999 retries used");
            task_.message(handle(), "999 retries used", 3);
            return outcome;
        }
        ++retries;
        if (rule.from_start) {
            start_over();
        }
        // Another way is no retry of the same one: it needs no wait, but counts.
        std::string told;
        const int wait = turn.at_once ? 0 : wait_before_retry(rule, told);
        runlog::write("attempt at " + target + ": " + std::string(rule.says) + ": " +
                      why_.message() + "; retry " + std::to_string(retries) + " of " +
                      std::to_string(policy::kRetries) +
                      (turn.at_once ? std::string(" at once")
                                    : " in " + std::to_string(wait) + " ms" + told));
        if (!turn.line.empty()) {
            runlog::write(turn.line);
        }
        if (!turn.at_once) {
            task_.message(handle(), "等待" + std::to_string((wait + 500) / 1000) + "秒后重试", 1);
        }
        if (!pause(task_, Clock::now() + milliseconds(spent_ms(wait)))) {
            return Outcome::kStopped;
        }
    }
}

}  // namespace

namespace detail {

void connection_main(Task& task) noexcept {
    std::int64_t stored = 0;
    bool completed = false;
    std::uintptr_t handle = 0;
    try {
        auto connection = std::make_unique<Connection>(task);
        handle = connection->handle();
        task.raise(kEventConnectionStart, handle, 0, 0);
        completed = rule_of(connection->run()).completed;
        stored = connection->stored();
    } catch (...) {
        completed = false;
    }
    task.stored = stored;
    task.raise(completed ? kEventConnectionDone : kEventConnectionFailed, handle, clamp32(stored),
               0);
    task.end_connection();
}

}  // namespace detail

namespace testing {
void set_retry_wait_ms(int ms) {
    g_retry_wait_ms.store(ms);
}
}  // namespace testing

}  // namespace zr::download
