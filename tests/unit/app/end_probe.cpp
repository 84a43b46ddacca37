// The end of a run natively, for real: the program services on the headless toolkit, both
// windows and their handlers, the download service against a loopback server of the probe's own,
// the installation and the end sequence. The user closes both windows while the named phase of
// the installation runs; what happens is written to stderr.
//
//   end_probe PHASE PACKAGE     PHASE: taskkill, check, staging, commit or box
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "app/startup.h"
#include "install/test_seam.h"
#include "platform/program.h"
#include "platform/run_log.h"
#include "platform/toolkit.h"
#include "ui/update_window.h"
#include "ui/window_defs.h"

namespace {

using zr::install::testing::Phase;

const char* const kPhaseNames[] = {"taskkill", "check", "staging",  "commit",
                                   "moved",    "box",   "recovery", "undo"};
Phase closing_phase = Phase::kBox;

// Serves the package to every GET, one connection at a time.
int serve(std::string body) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(listener, 4) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        std::perror("server");
        std::_Exit(3);
    }
    std::thread([listener, body = std::move(body)] {
        for (;;) {
            const int c = ::accept(listener, nullptr, nullptr);
            if (c < 0) {
                continue;
            }
            std::string request;
            char buf[1024];
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) {
                    break;
                }
                request.append(buf, static_cast<std::size_t>(n));
            }
            const std::string head =
                "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\nConnection: close\r\n\r\n";
            (void)::send(c, head.data(), head.size(), MSG_NOSIGNAL);
            (void)::send(c, body.data(), body.size(), MSG_NOSIGNAL);
            ::close(c);
        }
    }).detach();
    return ntohs(sa.sin_port);
}

void on_phase(Phase phase) {
    std::fprintf(stderr, "phase %s\n", kPhaseNames[static_cast<int>(phase)]);
    if (phase == Phase::kBox) {
        // Windows needs no mode bit to start a program; here the new stand-in gets one.
        const std::string app = zr::platform::run_directory() + "/Zelvar视频助手.exe";
        ::chmod(app.c_str(), 0755);
    }
    if (phase != closing_phase) {
        return;
    }
    // The user closes both windows, as Escape or the close box would.
    zr::platform::call_on_ui_thread(
        [](void*) {
            zr::toolkit::close_window(zr::ui::kUpdateWindow);
            zr::toolkit::close_window(zr::ui::kNoticeWindow);
        },
        nullptr);
    std::fprintf(stderr, "both windows closed during %s\n", kPhaseNames[static_cast<int>(phase)]);
    // Time enough for an end that did not wait to end the process here.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::fprintf(stderr, "%s goes on\n", kPhaseNames[static_cast<int>(phase)]);
}

}  // namespace

int main(int argc, char** argv) {
    namespace platform = zr::platform;
    if (argc != 3) {
        std::fputs("usage: end_probe PHASE PACKAGE\n", stderr);
        return 2;
    }
    for (int p = 0; p < static_cast<int>(std::size(kPhaseNames)); ++p) {
        if (std::string(argv[1]) == kPhaseNames[p]) {
            closing_phase = static_cast<Phase>(p);
        }
    }
    std::ifstream in(argv[2], std::ios::binary);
    const int port = serve(std::string(std::istreambuf_iterator<char>(in), {}));

    // The product's windows and state, but the package from the probe's own server.
    platform::initialize_platform(zr::app::windows_of_this_build());
    // Beside the run directory, whose tree the test compares.
    zr::runlog::open(std::filesystem::path(platform::run_directory()).parent_path().string(), "");
    zr::ui::set_package_source(
        {"http://127.0.0.1:" + std::to_string(port) + "/soft/zrvideo.zip", ""});
    zr::app::create_update_state();
    platform::register_exit_hook([] { std::fprintf(stderr, "exit hook ran\n"); });
    zr::install::testing::set_phase_hook(on_phase);
    zr::toolkit::load_window(zr::ui::kNoticeWindow);
    zr::toolkit::load_window(zr::ui::kUpdateWindow);
    // The event loop, then the wait for the installation, as start-up runs them; both windows
    // are closed while the installation runs, which ends the process before this returns.
    const int code = zr::app::run_until_the_windows_close();
    std::fprintf(stderr, "start-up would return %d\n", code);
    platform::end_program(code);
}
