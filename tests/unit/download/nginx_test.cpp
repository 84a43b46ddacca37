// The download service against real nginx on loopback: a 200 of a file several mapping
// windows long, a continuation answered with 206, and a 404.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "download/download.h"
#include "download/test_seam.h"
#include "recorder.h"
#include "script_server.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace zr::download {
namespace {

namespace fs = std::filesystem;
using test::Recorder;
using test::ScriptServer;
using test::Step;
using V = std::vector<std::int32_t>;

// The port in sa stays zero, so bind lets the kernel choose a free one and getsockname reads it
// back. The socket is closed before returning, as nginx must bind the same port itself. Another
// process can take it in that gap, which is why the constructor below tries more than once.
std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    ::close(fd);
    return ntohs(sa.sin_port);
}

// A completed connect is the proof that something listens on the port. Every call uses a new
// socket and closes it whatever the outcome, so it can be polled.
bool accepts(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return ok;
}

using test::read_file;

// nginx in the foreground, one process, with a config of its own in a scratch folder.
class Nginx {
  public:
    // The folders come first because the config names them as root and temp paths. Each of up to
    // five attempts picks a new port and rewrites the config before starting. If all fail, pid_
    // stays at -1 and nothing is thrown, so callers must check running().
    explicit Nginx(const fs::path& dir) : dir_(dir) {
        fs::create_directories(dir_ / "www/soft");
        fs::create_directories(dir_ / "tmp");
        for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) {
            port_ = free_port();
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
    bool running() const { return pid_ > 0; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::uint16_t port() const { return port_; }
    fs::path www() const { return dir_ / "www"; }

  private:
    void write_config() {
        const std::string d = dir_.string();
        std::ofstream conf(dir_ / "nginx.conf");
        // With the daemon and the master process off, the forked pid is the serving process
        // itself, so the kill and waitpid calls here reach it. The temp paths keep nginx writing
        // inside the scratch folder.
        conf << "daemon off;\nmaster_process off;\nerror_log " << d << "/error.log;\npid " << d
             << "/nginx.pid;\nevents { worker_connections 64; }\nhttp {\n access_log off;\n"
             << " client_body_temp_path " << d << "/tmp;\n proxy_temp_path " << d << "/tmp;\n"
             << " fastcgi_temp_path " << d << "/tmp;\n uwsgi_temp_path " << d << "/tmp;\n"
             << " scgi_temp_path " << d << "/tmp;\n server {\n  listen 127.0.0.1:" << port_
             << ";\n  root " << d << "/www;\n  sendfile on;\n }\n}\n";
    }
    // Polls for up to 300 rounds of 10 ms, about three seconds. pid_ is set only once the port
    // accepts; on the other ways out the child has been reaped and pid_ is left alone, which makes
    // the constructor's loop go on.
    void start() {
        const std::string prefix = dir_.string() + "/";
        const std::string conf = dir_.string() + "/nginx.conf";
        const std::string log = dir_.string() + "/error.log";
        const pid_t pid = ::fork();
        // The strings are built before the fork, leaving the child only exec to do. If exec fails,
        // _exit ends the child without running the exit handlers or flushing the buffers it copied
        // from the test process.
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

    fs::path dir_;
    std::uint16_t port_ = 0;
    // Stays -1 until a server answers. The checks for a positive value also keep -1 away from
    // kill, where it would mean every process that may be signalled.
    pid_t pid_ = -1;
};

class NginxTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("zr-nginx-" +
                std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
        fs::create_directories(dir_ / "out");
        nginx_ = std::make_unique<Nginx>(dir_ / "nginx");
        ASSERT_TRUE(nginx_->running()) << read_file(dir_ / "nginx/error.log");
        // 2 * 8388608 + 4321 = 16781537 bytes: two full stretches of 8 MiB and a short tail. The
        // size still fits the int32 values that the recorder compares.
        body_ = test::random_bytes(2 * (8u << 20) + 4321, 3);
        // The temporary stream closes at the end of this statement, so the whole file is on disk
        // before a request asks for it.
        std::ofstream(nginx_->www() / "soft/zrvideo.zip", std::ios::binary) << body_;
        Recorder::get().reset();
        testing::set_retry_wait_ms(20);
    }
    // Workers finish first, then the server stops, then the folder goes, so no worker loses its
    // server or output folder while running. EXPECT rather than ASSERT lets the cleanup go on
    // after a failure.
    void TearDown() override {
        EXPECT_TRUE(test::wait_workers());
        nginx_.reset();
        fs::remove_all(dir_);
    }
    // The output name is the same for whatever address is asked, so the 404 test can look for this
    // one file.
    TaskParam param(const std::string& url) {
        return test::task_param(url, (dir_ / "out/zrvideo.zip").string(), 5000, 10000);
    }
    void run(const TaskParam& p) {
        Download d;
        test::run_task(d, p, std::chrono::seconds(60));
    }

    fs::path dir_;
    std::unique_ptr<Nginx> nginx_;
    std::string body_;
};

TEST_F(NginxTest, WholeFileWith200) {
    run(param(nginx_->base() + "/soft/zrvideo.zip"));
    EXPECT_EQ(Recorder::get().codes(), (V{5, 6, 3, 16, 8, 4}));
    EXPECT_EQ(Recorder::get().last().first, static_cast<std::int32_t>(body_.size()));
    EXPECT_EQ(Recorder::get().bytes_at_end(), static_cast<std::int32_t>(body_.size()));
    // Compared inside EXPECT_TRUE so that a mismatch doesn't print two bodies of 16 MB.
    EXPECT_TRUE(read_file(dir_ / "out/zrvideo.zip") == body_);
}

TEST_F(NginxTest, ContinuationGets206) {
    // Our server passes nginx's answers through and cuts the first one off part way.
    ScriptServer relay;
    relay.add(Step{.forward_port = nginx_->port(), .forward_cut = 5'000'000});
    relay.add(Step{.forward_port = nginx_->port()});
    run(param(relay.base() + "/soft/zrvideo.zip"));
    // The same codes as for the unbroken download: the cut and the second request add none.
    EXPECT_EQ(Recorder::get().codes(), (V{5, 6, 3, 16, 8, 4}));
    EXPECT_TRUE(read_file(dir_ / "out/zrvideo.zip") == body_);
    const auto requests = relay.requests();
    ASSERT_EQ(requests.size(), 2u);
    const std::size_t at = requests[1].find("Range: bytes=");
    ASSERT_NE(at, std::string::npos);
    // "Range: bytes=" is 13 characters long, and stoll stops at the dash after the number. The
    // start must lie just below the cut, which shows that the bytes already received were kept and
    // not asked for again.
    const long long from = std::stoll(requests[1].substr(at + 13));
    EXPECT_GT(from, 4'000'000);
    EXPECT_LT(from, 5'000'000);
}

TEST_F(NginxTest, MissingFileIs404) {
    run(param(nginx_->base() + "/soft/none.zip"));
    EXPECT_EQ(Recorder::get().codes(), (V{5, 9, 4}));
    EXPECT_FALSE(fs::exists(dir_ / "out/zrvideo.zip"));
}

}  // namespace
}  // namespace zr::download
