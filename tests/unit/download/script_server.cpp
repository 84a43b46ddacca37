#include "script_server.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
using socklen_t = int;
#define ZR_CLOSE closesocket
#define ZR_NOSIGNAL 0
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>
#define ZR_CLOSE ::close
#define ZR_NOSIGNAL MSG_NOSIGNAL
#endif

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

namespace zr::test {

namespace {

using Fd = std::intptr_t;

bool readable(Fd fd, int ms) {
#ifdef _WIN32
    fd_set set;
    FD_ZERO(&set);
    FD_SET(static_cast<SOCKET>(fd), &set);
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    return ::select(0, &set, nullptr, nullptr, &tv) > 0;
#else
    pollfd p{static_cast<int>(fd), POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
#endif
}

bool send_all(Fd fd, const char* data, std::size_t n) {
    while (n > 0) {
        const int chunk = static_cast<int>(n > (1u << 20) ? (1u << 20) : n);
        const auto sent =
            ::send(static_cast<decltype(socket(0, 0, 0))>(fd), data, chunk, ZR_NOSIGNAL);
        if (sent <= 0) {
            return false;
        }
        data += sent;
        n -= static_cast<std::size_t>(sent);
    }
    return true;
}

// Reads until the empty line, then up to `at_least` bytes in all; gives up after 5 s.
std::string read_request(Fd fd, std::size_t at_least, const std::atomic<bool>& stop) {
    std::string got;
    char buf[4096];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!stop && std::chrono::steady_clock::now() < deadline) {
        const bool complete = got.find("\r\n\r\n") != std::string::npos;
        if (complete && got.size() >= at_least) {
            break;
        }
        if (!readable(fd, complete ? 100 : 20)) {
            if (complete) {
                break;  // nothing more is coming
            }
            continue;
        }
        const auto n = ::recv(static_cast<decltype(socket(0, 0, 0))>(fd), buf, sizeof buf, 0);
        if (n <= 0) {
            break;
        }
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

// Holds the connection until the client closes it or the server stops.
void wait_for_close(Fd fd, const std::atomic<bool>& stop) {
    char buf[4096];
    while (!stop) {
        if (readable(fd, 10)) {
            if (::recv(static_cast<decltype(socket(0, 0, 0))>(fd), buf, sizeof buf, 0) <= 0) {
                return;
            }
        }
    }
}

Fd connect_loopback(std::uint16_t port) {
    const auto fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ZR_CLOSE(fd);
        return -1;
    }
    return static_cast<Fd>(fd);
}

// A TCP socket bound to a port of the system's choosing on a loopback address, not yet
// listening; port gets the port.
Fd bind_loopback(const char* address, std::uint16_t& port) {
#ifdef _WIN32
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
#endif
    const auto fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    socklen_t len = sizeof sa;
    if (::inet_pton(AF_INET, address, &sa.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        ZR_CLOSE(fd);
        throw std::runtime_error(std::string("loopback ") + address + ": bind");
    }
    port = ntohs(sa.sin_port);
    return static_cast<Fd>(fd);
}

bool listen_on(Fd fd, int backlog) {
    return ::listen(static_cast<decltype(socket(0, 0, 0))>(fd), backlog) == 0;
}

// Passes bytes both ways between client and up until either closes, or until cut bytes of up's
// have reached the client.
void relay(Fd client, Fd up, std::size_t cut, bool stall, const std::atomic<bool>& stop) {
    char buf[65536];
    std::size_t passed = 0;
    while (!stop && passed < cut) {
#ifdef _WIN32
        fd_set set;
        FD_ZERO(&set);
        FD_SET(static_cast<SOCKET>(client), &set);
        FD_SET(static_cast<SOCKET>(up), &set);
        timeval tv{0, 10 * 1000};
        if (::select(0, &set, nullptr, nullptr, &tv) <= 0) {
            continue;
        }
        const bool from_client = FD_ISSET(static_cast<SOCKET>(client), &set) != 0;
        const bool from_up = FD_ISSET(static_cast<SOCKET>(up), &set) != 0;
#else
        pollfd p[2] = {{static_cast<int>(client), POLLIN, 0}, {static_cast<int>(up), POLLIN, 0}};
        if (::poll(p, 2, 10) <= 0) {
            continue;
        }
        const bool from_client = (p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
        const bool from_up = (p[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
#endif
        if (from_client) {
            const auto n =
                ::recv(static_cast<decltype(socket(0, 0, 0))>(client), buf, sizeof buf, 0);
            if (n <= 0 || !send_all(up, buf, static_cast<std::size_t>(n))) {
                return;
            }
        }
        if (from_up) {
            const auto n = ::recv(static_cast<decltype(socket(0, 0, 0))>(up), buf, sizeof buf, 0);
            if (n <= 0) {
                return;
            }
            std::size_t take = static_cast<std::size_t>(n);
            if (take > cut - passed) {
                take = cut - passed;
            }
            if (!send_all(client, buf, take)) {
                return;
            }
            passed += take;
        }
    }
    if (stall && passed >= cut) {
        wait_for_close(client, stop);
    }
}

}  // namespace

std::string ScriptServer::ok_head(std::size_t length, const std::string& extra) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\n" + extra + "\r\n";
}

std::string expected_get(const std::string& host_part, const std::string& target,
                         const std::string& referer, const std::string& extra_line) {
    return "GET " + target + " HTTP/1.1\r\nHost: " + host_part +
           "\r\nAccept: */*\r\nReferer: " + referer +
           "\r\nUser-Agent: Mozilla/4.0 (compatible; MSIE 5.00; Windows 98)\r\n" + extra_line +
           "Pragma: no-cache\r\nCache-Control: no-cache\r\nConnection: close\r\n\r\n";
}

std::string expected_proxy_get(const std::string& url, const std::string& host_part,
                               const std::string& extra_line) {
    return "GET " + url + " HTTP/1.1\r\nHost: " + host_part +
           "\r\nUser-Agent: Mozilla/4.0 (compatible; MSIE 5.00; Windows 98)\r\n" + extra_line +
           "Proxy-Connection: Keep-Alive\r\n\r\n\r\n";
}

ScriptServer::ScriptServer(const char* address, const char* made_in, int made_at)
    : address_(address), made_in_(made_in), made_at_(made_at) {
    listener_ = bind_loopback(address, port_);
    if (!listen_on(listener_, 64)) {
        throw std::runtime_error("script server: listen");
    }
    thread_ = std::thread([this] { run(); });
}

ScriptServer::~ScriptServer() {
    stop_ = true;
    thread_.join();
    for (auto& t : clients_) {
        t.join();
    }
    ZR_CLOSE(static_cast<decltype(socket(0, 0, 0))>(listener_));
    for (const std::string& fault : faults()) {
        ADD_FAILURE_AT(made_in_, made_at_) << "scripted server " << host_part() << ": " << fault;
    }
}

std::vector<std::string> ScriptServer::faults() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out = mismatches_;
    int number = steps_taken_;
    for (const Step& step : script_) {
        ++number;
        if (step.need == Need::kNeeded) {
            const std::string first_line =
                step.expect ? step.expect->substr(0, step.expect->find("\r\n")) : "any request";
            out.push_back("step " + std::to_string(number) + " of " +
                          std::to_string(steps_taken_ + script_.size()) + " was never asked for (" +
                          first_line + ")");
            break;  // the later ones wait behind it
        }
    }
    if (file_ && file_need_ == Need::kNeeded && file_served_ == 0) {
        out.push_back("the file it serves was never asked for");
    }
    return out;
}

void ScriptServer::add(Step step) {
    std::lock_guard lock(mutex_);
    script_.push_back(std::move(step));
}

void ScriptServer::serve_file(std::string content, std::string extra_head, Need need) {
    std::lock_guard lock(mutex_);
    file_ = std::move(content);
    file_head_ = std::move(extra_head);
    file_need_ = need;
}

std::vector<std::string> ScriptServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<std::string> ScriptServer::mismatches() const {
    std::lock_guard lock(mutex_);
    return mismatches_;
}

bool ScriptServer::done() const {
    std::lock_guard lock(mutex_);
    return script_.empty();
}

void ScriptServer::run() {
    while (!stop_) {
        if (!readable(listener_, 10)) {
            continue;
        }
        const auto client =
            ::accept(static_cast<decltype(socket(0, 0, 0))>(listener_), nullptr, nullptr);
        if (static_cast<Fd>(client) == -1) {
            continue;
        }
        connections_.fetch_add(1);
        std::optional<Step> step;
        int number = 0;
        {
            std::lock_guard lock(mutex_);
            if (!script_.empty()) {
                step = std::move(script_.front());
                script_.pop_front();
                number = ++steps_taken_;
            }
        }
        // Each connection on its own thread, so that a stalled one doesn't hold up the next.
        clients_.emplace_back([this, client, number, s = std::move(step)]() mutable {
            handle(static_cast<Fd>(client), std::move(s), number);
        });
    }
}

void ScriptServer::serve_file_once(Fd fd, const std::string& request) {
    std::string content;
    std::string extra;
    {
        std::lock_guard lock(mutex_);
        content = *file_;
        extra = file_head_;
        ++file_served_;
    }
    std::size_t from = 0;
    std::string head;
    const std::size_t at = request.find("Range: bytes=");
    if (at != std::string::npos) {
        from = std::stoull(request.substr(at + 13));
        head = "HTTP/1.1 206 Partial Content\r\nContent-Length: " +
               std::to_string(content.size() - from) + "\r\nContent-Range: bytes " +
               std::to_string(from) + "-" + std::to_string(content.size() - 1) + "/" +
               std::to_string(content.size()) + "\r\n" + extra + "\r\n";
    } else {
        head = ok_head(content.size(), extra);
    }
    if (send_all(fd, head.data(), head.size())) {
        send_all(fd, content.data() + from, content.size() - from);
    }
}

void ScriptServer::handle(Fd fd, std::optional<Step> step, int number) {
    if (step && step->deaf) {
        while (!stop_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ZR_CLOSE(static_cast<decltype(socket(0, 0, 0))>(fd));
        return;
    }
    std::string request;
    if (!step || !step->no_read) {
        request = read_request(fd, step && step->expect ? step->expect->size() : 0, stop_);
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        if (!step && !file_) {
            mismatches_.push_back("a connection beyond the script, with: " + request);
        } else if (step && step->expect && *step->expect != request) {
            mismatches_.push_back("step " + std::to_string(number) + " expected:\n" +
                                  *step->expect + "\ngot:\n" + request);
        }
    }
    if (!step) {
        bool serve = false;
        {
            std::lock_guard lock(mutex_);
            serve = file_.has_value();
        }
        if (serve) {
            serve_file_once(fd, request);
        }
    } else if (step->urgent) {
        const auto s = static_cast<decltype(socket(0, 0, 0))>(fd);
        ::send(s, "!", 1, MSG_OOB);
        const auto every = std::chrono::milliseconds(step->urgent_every_ms);
        auto next = std::chrono::steady_clock::now() + every;
        char buf[4096];
        while (!stop_) {
            if (readable(fd, 10) && ::recv(s, buf, sizeof buf, 0) <= 0) {
                break;  // the client went
            }
            if (step->urgent_every_ms > 0 && std::chrono::steady_clock::now() >= next) {
                ::send(s, "!", 1, MSG_OOB);
                next += every;
            }
        }
    } else if (step->silent) {
        wait_for_close(fd, stop_);
    } else if (step->tunnel_port != 0) {
        const Fd up = connect_loopback(step->tunnel_port);
        if (up >= 0 && send_all(fd, step->head.data(), step->head.size())) {
            relay(fd, up, step->tunnel_cut, step->stall, stop_);
        }
        if (up >= 0) {
            ZR_CLOSE(static_cast<decltype(socket(0, 0, 0))>(up));
        }
    } else if (step->forward_port != 0) {
        // The request passed on, then the answer back as a tunnel carries it.
        const Fd up = connect_loopback(step->forward_port);
        if (up >= 0 && send_all(up, request.data(), request.size())) {
            relay(fd, up, step->forward_cut, false, stop_);
        }
        if (up >= 0) {
            ZR_CLOSE(static_cast<decltype(socket(0, 0, 0))>(up));
        }
    } else {
        for (int waited = 0; waited < step->delay_ms && !stop_; waited += 10) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const std::size_t n =
            step->close_after < step->body.size() ? step->close_after : step->body.size();
        if (send_all(fd, step->head.data(), step->head.size()) &&
            send_all(fd, step->body.data(), n) && step->stall) {
            wait_for_close(fd, stop_);
        }
    }
#ifdef _WIN32
    ::shutdown(static_cast<SOCKET>(fd), SD_SEND);
#else
    ::shutdown(static_cast<int>(fd), SHUT_WR);
#endif
    // Let the client read everything and close first: closing with unread bytes would reset
    // the connection and could throw away what is still in flight.
    char sink[4096];
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!stop_ && std::chrono::steady_clock::now() < until) {
        if (readable(fd, 10) &&
            ::recv(static_cast<decltype(socket(0, 0, 0))>(fd), sink, sizeof sink, 0) <= 0) {
            break;
        }
    }
    ZR_CLOSE(static_cast<decltype(socket(0, 0, 0))>(fd));
}

std::uint16_t unused_port() {
    std::uint16_t port = 0;
    // Bound but never listening, then let go: nothing takes a connection there.
    ZR_CLOSE(static_cast<decltype(socket(0, 0, 0))>(bind_loopback("127.0.0.1", port)));
    return port;
}

FullListener::FullListener() {
    listener_ = bind_loopback("127.0.0.1", port_);
    if (!listen_on(listener_, 0)) {
        throw std::runtime_error("full listener: listen");
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port_);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Connections of our own that nobody accepts fill the queue; the first one that does not
    // complete shows that it is full.
    for (int i = 0; i < 64 && !full_; ++i) {
        const auto c = ::socket(AF_INET, SOCK_STREAM, 0);
#ifdef _WIN32
        u_long on = 1;
        ::ioctlsocket(c, FIONBIO, &on);
#else
        ::fcntl(c, F_SETFL, ::fcntl(c, F_GETFL) | O_NONBLOCK);
#endif
        ::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        fd_set set;
        FD_ZERO(&set);
        FD_SET(c, &set);
        timeval tv{0, 300 * 1000};
        if (::select(static_cast<int>(c) + 1, nullptr, &set, nullptr, &tv) > 0) {
            queued_.push_back(static_cast<Fd>(c));
        } else {
            full_ = true;
            ZR_CLOSE(c);
        }
    }
}

FullListener::~FullListener() {
    for (Fd c : queued_) {
        ZR_CLOSE(static_cast<decltype(socket(0, 0, 0))>(c));
    }
    ZR_CLOSE(static_cast<decltype(socket(0, 0, 0))>(listener_));
}

}  // namespace zr::test
