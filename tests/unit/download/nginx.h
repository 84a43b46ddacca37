// nginx on loopback for the native download tests: one process in the foreground with a config
// and logs of its own in a scratch folder, serving www/ with Range, If-Range and ETags as nginx
// does. Its access log tells each request's status, range, If-Range and the body bytes it sent.
#pragma once

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "script_server.h"

namespace zr::test {

inline bool accepts(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return ok;
}

class Nginx {
  public:
    // One line of the access log.
    struct Logged {
        int status = 0;
        std::string uri;
        std::string range;  // "" without one
        std::string if_range;
        std::int64_t sent = 0;  // body bytes
    };

    // locations: more of the server block, such as a location of its own settings.
    explicit Nginx(const std::filesystem::path& dir, std::string locations = {})
        : dir_(dir), locations_(std::move(locations)) {
        std::filesystem::create_directories(dir_ / "www/soft");
        std::filesystem::create_directories(dir_ / "tmp");
        for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) {
            port_ = unused_port();
            write_config();
            start();
        }
    }
    ~Nginx() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Nginx(const Nginx&) = delete;
    Nginx& operator=(const Nginx&) = delete;

    bool running() const { return pid_ > 0; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::uint16_t port() const { return port_; }
    std::filesystem::path www() const { return dir_ / "www"; }
    std::filesystem::path error_log() const { return dir_ / "error.log"; }

    // The access log's lines: status "uri" "Range" "If-Range" body-bytes-sent.
    std::vector<std::string> requests() const {
        std::vector<std::string> out;
        std::ifstream log(dir_ / "access.log");
        for (std::string line; std::getline(log, line);) {
            out.push_back(line);
        }
        return out;
    }
    // The same, read, once at least `least` lines are there (nginx logs a request once it is done
    // with it, which may be a moment after its client has moved on) or after two seconds.
    std::vector<Logged> logged(std::size_t least = 0) const {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        std::vector<std::string> lines = requests();
        while (lines.size() < least && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            lines = requests();
        }
        std::vector<Logged> out;
        for (const std::string& line : lines) {
            Logged l;
            l.status = std::atoi(line.c_str());
            std::vector<std::string> quoted;
            std::size_t at = line.find('"');
            while (at != std::string::npos && quoted.size() < 3) {
                const std::size_t close = line.find('"', at + 1);
                // nginx writes a quote inside a field as \x22.
                std::string field = line.substr(at + 1, close - at - 1);
                for (std::size_t q = field.find("\\x22"); q != std::string::npos;
                     q = field.find("\\x22", q + 1)) {
                    field.replace(q, 4, "\"");
                }
                quoted.push_back(std::move(field));
                at = line.find('"', close + 1);
            }
            if (quoted.size() == 3) {
                l.uri = quoted[0];
                l.range = quoted[1] == "-" ? "" : quoted[1];
                l.if_range = quoted[2] == "-" ? "" : quoted[2];
                l.sent = std::atoll(line.c_str() + line.rfind(' ') + 1);
            }
            out.push_back(std::move(l));
        }
        return out;
    }

    // The lines after the first `before`, once `expected` of them are there.
    std::vector<Logged> logged_since(std::size_t before, std::size_t expected) const {
        std::vector<Logged> all = logged(before + expected);
        all.erase(all.begin(), all.begin() + static_cast<long>(std::min(before, all.size())));
        return all;
    }

  private:
    void write_config() {
        const std::string d = dir_.string();
        std::ofstream conf(dir_ / "nginx.conf");
        conf << "daemon off;\nmaster_process off;\nerror_log " << d << "/error.log;\npid " << d
             << "/nginx.pid;\nevents { worker_connections 64; }\nhttp {\n"
             << " log_format zr '$status \"$uri\" \"$http_range\" \"$http_if_range\" "
                "$body_bytes_sent';\n"
             << " access_log " << d << "/access.log zr;\n"
             << " limit_conn_zone $binary_remote_addr zone=one:1m;\n"
             << " client_body_temp_path " << d << "/tmp;\n proxy_temp_path " << d << "/tmp;\n"
             << " fastcgi_temp_path " << d << "/tmp;\n uwsgi_temp_path " << d << "/tmp;\n"
             << " scgi_temp_path " << d << "/tmp;\n server {\n  listen 127.0.0.1:" << port_
             << ";\n  root " << d
             << "/www;\n  sendfile on;\n"
             // One download at a time, slowly; anyone else is told to come back in a second.
             << "  location /busy/ { limit_conn one 1; limit_conn_status 503; limit_rate 4m;"
             << " sendfile_max_chunk 64k;"
             << " add_header Retry-After 1 always; }\n"
             << locations_ << "\n }\n}\n";
    }
    void start() {
        const std::string prefix = dir_.string() + "/";
        const std::string conf = dir_.string() + "/nginx.conf";
        const std::string log = dir_.string() + "/error.log";
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::execlp("nginx", "nginx", "-p", prefix.c_str(), "-c", conf.c_str(), "-e", log.c_str(),
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        for (int i = 0; i < 300; ++i) {
            if (accepts(port_)) {
                pid_ = pid;
                return;
            }
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                return;  // it ended: the port was taken meanwhile, try another
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }

    std::filesystem::path dir_;
    std::string locations_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace zr::test
