// Start-up and the ways of ending on the headless toolkit, each in a child process of its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cfenv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>

#include "app/build_values.h"
#include "app/startup.h"
#include "download/task_param.h"
#include "install/install_sequence.h"
#include "platform/paths.h"
#include "platform/program.h"
#include "platform/toolkit.h"
#include "state/installation_thread.h"
#include "state/update_state.h"
#include "ui/update_window.h"
#include "ui/window_defs.h"
#include "zr_settings.h"

namespace zr::app {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

bool on_ui(int (*query)()) {
    int result = 0;
    struct Call {
        int (*query)();
        int* result;
    } call{query, &result};
    platform::call_on_ui_thread(
        [](void* c) {
            auto* self = static_cast<Call*>(c);
            *self->result = self->query();
        },
        &call);
    return result != 0;
}

int hook_runs = 0;
void counting_hook() {
    ++hook_runs;
    std::fprintf(stderr, "hook %d%s\n", hook_runs, platform::on_ui_thread() ? " ui" : "");
}

class StartUpDeathTest : public ::testing::Test {
  protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(StartUpDeathTest, ReachesTheUpdateWindowAndEndsWithZeroOnceBothAreClosed) {
    EXPECT_EXIT(
        {
            platform::initialize_platform(windows_of_this_build());
            platform::register_exit_hook(counting_hook);
            std::thread user([] {
                for (int i = 0; i < 500; ++i) {
                    if (on_ui([] { return int{toolkit::is_window_open(ui::kUpdateWindow)}; })) {
                        break;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
                // The notice window stays open behind the update window.
                std::fprintf(
                    stderr, "notice open %d\n",
                    int{on_ui([] { return int{toolkit::is_window_open(ui::kNoticeWindow)}; })});
                platform::call_on_ui_thread(
                    [](void*) {
                        toolkit::close_window(ui::kUpdateWindow);
                        toolkit::close_window(ui::kNoticeWindow);
                    },
                    nullptr);
            });
            user.detach();
            const int code = start_up();
            std::fprintf(stderr, "start-up returned %d\n", code);
            platform::end_program(code);
        },
        ::testing::ExitedWithCode(0),
        AllOf(HasSubstr("notice open 1"), HasSubstr("start-up returned 0\nhook 1 ui")));
}

TEST_F(StartUpDeathTest, EndFromAnotherThreadRunsTheHooksOnceOnTheUiThread) {
    EXPECT_EXIT(
        {
            platform::initialize_platform(windows_of_this_build());
            platform::register_exit_hook(counting_hook);
            platform::register_exit_hook(counting_hook);
            state::create_update_state();  // the update window's creation handler needs it
            toolkit::load_window(ui::kUpdateWindow);
            std::thread worker([] {
                platform::end_program(3);
                std::fprintf(stderr, "worker ran on\n");
            });
            worker.detach();
            platform::run_event_loop();
            std::fprintf(stderr, "loop returned\n");
        },
        ::testing::ExitedWithCode(3),
        AllOf(HasSubstr("hook 1 ui"), Not(HasSubstr("hook 2")), Not(HasSubstr("ran on")),
              Not(HasSubstr("loop returned"))));
}

TEST_F(StartUpDeathTest, FatalErrorEndsWithMinusOneWithoutTheHooks) {
    EXPECT_EXIT(
        {
            platform::initialize_platform(windows_of_this_build());
            platform::register_exit_hook(counting_hook);
            platform::fatal_error("载入启动窗口失败");
        },
        ::testing::ExitedWithCode(255),
        AllOf(HasSubstr("载入启动窗口失败"), Not(HasSubstr("hook"))));
}

TEST_F(StartUpDeathTest, NoStartWindowIsFatal) {
    EXPECT_EXIT(
        {
            platform::initialize_platform();
            platform::register_exit_hook(counting_hook);
            platform::load_start_window();
        },
        ::testing::ExitedWithCode(255),
        AllOf(HasSubstr("载入启动窗口失败"), Not(HasSubstr("hook"))));
}

TEST_F(StartUpDeathTest, EventsAreDroppedFromTheStartOfTheEndSequence) {
    EXPECT_EXIT(
        {
            platform::initialize_platform(windows_of_this_build());
            toolkit::load_window(ui::kNoticeWindow);
            // The hook tries to run a handler: the notice tick would stop "时钟1".
            platform::register_exit_hook([] {
                toolkit::fire_timer(ui::kNoticeTimer1);
                std::fprintf(stderr, "period %d\n", toolkit::timer_period(ui::kNoticeTimer1));
            });
            platform::end_program(0);
        },
        ::testing::ExitedWithCode(0), HasSubstr("period 100"));
}

// The installation's thread and the end of the run.

void wait_for(const std::atomic<bool>& flag) {
    while (!flag.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void say_on_ui(const char* text) {
    platform::call_on_ui_thread(
        [](void* t) {
            std::fprintf(stderr, "%s%s\n", static_cast<const char*>(t),
                         platform::on_ui_thread() ? " (ui)" : "");
        },
        const_cast<char*>(text));
}

// Starts the installation thread as the end-of-task handler does.
bool start_installation(std::int32_t bytes = 1000) {
    state::InstallationStart start;
    return start && start.start(state::Package{"zrvideo.zip", bytes, true});
}

// The notice window alone, its timer stopped: the event loop runs without an update window.
void open_the_notice_window_alone() {
    toolkit::load_window(ui::kNoticeWindow);
    toolkit::set_timer_period(ui::kNoticeTimer1, 0);
}

TEST_F(StartUpDeathTest, TheInstallationsEndRunsTheHooksOnceOnTheUiThread) {
    EXPECT_EXIT(
        {
            platform::initialize_platform(windows_of_this_build());
            create_update_state();
            platform::register_exit_hook(counting_hook);
            state::set_installation([](const state::Package& package) {
                std::fprintf(stderr, "installing %s, %d bytes%s\n", package.name.c_str(),
                             package.bytes, platform::on_ui_thread() ? " (ui)" : "");
                say_on_ui("a call taken during the installation");
                platform::end_program(6);
            });
            open_the_notice_window_alone();
            std::fprintf(stderr, "started %d\n", int{start_installation()});
            platform::run_event_loop();
            std::fprintf(stderr, "loop returned\n");
        },
        ::testing::ExitedWithCode(6),
        AllOf(HasSubstr("started 1\n"), HasSubstr("installing zrvideo.zip, 1000 bytes\n"),
              HasSubstr("a call taken during the installation (ui)\nhook 1 ui\n"),
              Not(HasSubstr("hook 2")), Not(HasSubstr("loop returned"))));
}

TEST_F(StartUpDeathTest, BothWindowsClosedDuringTheInstallationEndWithIt) {
    EXPECT_EXIT(
        {
            platform::initialize_platform(windows_of_this_build());
            create_update_state();
            platform::register_exit_hook(counting_hook);
            state::set_installation([](const state::Package&) {
                platform::call_on_ui_thread(
                    [](void*) {
                        toolkit::close_window(ui::kUpdateWindow);
                        toolkit::close_window(ui::kNoticeWindow);
                    },
                    nullptr);
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                say_on_ui("the box is answered");
                platform::end_program(0);
            });
            toolkit::load_window(ui::kNoticeWindow);
            toolkit::load_window(ui::kUpdateWindow);
            (void)start_installation();
            const int code = platform::run_event_loop();
            std::fprintf(stderr, "loop ended\n");
            state::wait_for_installation();
            std::fprintf(stderr, "wait returned\n");
            platform::end_program(code);
        },
        ::testing::ExitedWithCode(0),
        AllOf(HasSubstr("loop ended\nthe box is answered (ui)\nhook 1 ui\n"),
              Not(HasSubstr("wait returned")), Not(HasSubstr("hook 2"))));
}

TEST_F(StartUpDeathTest, AnInstallationThatReturnsLetsTheWaitingEndRun) {
    EXPECT_EXIT(
        {
            platform::initialize_platform(windows_of_this_build());
            create_update_state();
            platform::register_exit_hook(counting_hook);
            state::set_installation([](const state::Package&) {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                std::fprintf(stderr, "the installation returns\n");
            });
            (void)start_installation();
            state::wait_for_installation();
            std::fprintf(stderr, "wait returned\n");
            platform::end_program(4);
        },
        ::testing::ExitedWithCode(4),
        HasSubstr("the installation returns\nwait returned\nhook 1 ui\n"));
}

TEST_F(StartUpDeathTest, AFatalErrorDuringTheInstallationEndsAtOnceWithoutTheHooks) {
    EXPECT_EXIT(
        {
            platform::initialize_platform(windows_of_this_build());
            create_update_state();
            platform::register_exit_hook(counting_hook);
            static std::atomic<bool> running{false};
            state::set_installation([](const state::Package&) {
                running = true;
                std::this_thread::sleep_for(std::chrono::hours(1));
            });
            (void)start_installation();
            wait_for(running);
            platform::fatal_error("内存不足");
        },
        ::testing::ExitedWithCode(255), AllOf(HasSubstr("内存不足"), Not(HasSubstr("hook"))));
}

// Closing both windows closes the start before the wait, and the exit hook closes it too: an
// end-of-task event that comes late starts nothing.
TEST_F(StartUpDeathTest, NoInstallationStartsOnceTheEndHasBegun) {
    for (const bool through_the_wait : {true, false}) {
        SCOPED_TRACE(through_the_wait);
        EXPECT_EXIT(
            {
                platform::initialize_platform(windows_of_this_build());
                create_update_state();
                state::set_installation(
                    [](const state::Package&) { std::fprintf(stderr, "installing\n"); });
                platform::register_exit_hook([] {
                    std::thread other(
                        [] { std::fprintf(stderr, "started %d\n", int{start_installation()}); });
                    other.join();
                });
                if (through_the_wait) {
                    state::wait_for_installation();
                    std::fprintf(stderr, "after the wait: started %d\n", int{start_installation()});
                }
                platform::end_program(0);
            },
            ::testing::ExitedWithCode(0),
            AllOf(HasSubstr("started 0\n"), Not(HasSubstr("started 1")),
                  Not(HasSubstr("installing"))));
    }
}

// The end-of-task handler reads the download object, which the exit hook releases on the UI
// thread. A handler that the service let through just before the tear-down comes late, here
// after the exit hook, which widens that window as far as it goes.
TEST_F(StartUpDeathTest, AnEndOfTaskEventAfterTheExitHookReadsNothingReleased) {
    EXPECT_EXIT(
        {
            platform::initialize_platform(windows_of_this_build());
            create_update_state();
            platform::register_exit_hook([] {
                std::thread worker([] {
                    state::set_package_size(1000.0);
                    ui::on_download_event(download::kEventEndOfTask, 0, 1000, 0, 1);
                    std::fprintf(stderr, "handler returned\n");
                });
                worker.join();
            });
            platform::end_program(0);
        },
        ::testing::ExitedWithCode(0), HasSubstr("handler returned\n"));
}

// The same race at full speed: the handler runs over and over on a worker while the UI thread
// ends the program. No crash, and under TSan no report.
TEST_F(StartUpDeathTest, TheExitHookRacingTheEndOfTaskHandler) {
    EXPECT_EXIT(
        {
            platform::initialize_platform(windows_of_this_build());
            create_update_state();
            static std::atomic<bool> running{false};
            std::thread worker([] {
                for (;;) {
                    ui::on_download_event(download::kEventEndOfTask, 0, 0, 0, 1);
                    running = true;
                }
            });
            worker.detach();
            wait_for(running);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            std::fprintf(stderr, "ending\n");
            platform::end_program(0);
        },
        ::testing::ExitedWithCode(0),
        AllOf(HasSubstr("ending\n"), Not(HasSubstr("ThreadSanitizer"))));
}

// Start-up hands the build's settings down: the link's texts to the windows, the package's
// source to the update window, the keys to the installation.
TEST(BuildValues, TheWindowsOfThisBuildTakeItsSettings) {
    const auto windows = windows_of_this_build();
    const toolkit::ControlDef* link = nullptr;
    for (const toolkit::WindowDef& w : windows) {
        for (const toolkit::ControlDef& c : w.controls) {
            link = c.id == ui::kNoticeLink1 ? &c : link;
        }
    }
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(std::string(link->caption), std::string(settings::kMakerProvince) + " - " +
                                              settings::kMakerCity + " " + settings::kMakerStudio +
                                              " （" + settings::kMakerWebHost + "）官网下载");
    EXPECT_EQ(std::string(link->web_address),
              std::string("http://") + settings::kDownloadPageHost + "/content-12.html");
    EXPECT_EQ(build_values().package.url, settings::kServerUrl);
    EXPECT_EQ(build_values().package.tls_pins, settings::kTlsPins);
    EXPECT_EQ(build_values().installation.trusted_keys, settings::kTrustedKeys);
    EXPECT_EQ(build_values().installation.keep_previous, settings::kKeepPrevious);
    EXPECT_EQ(build_values().updater_version, "2.0.0.0");
}

// The download builds on the kept package only where the build keeps one, and then reads it from
// the run directory under the installation's name.
TEST(BuildValues, TheKeptPackageIsReadOnlyWhereTheBuildKeepsIt) {
    EXPECT_FALSE(
        kept_package_reader({.trusted_keys = settings::kTrustedKeys, .keep_previous = false}));
    const download::DeltaSourceMaker reader =
        kept_package_reader({.trusted_keys = settings::kTrustedKeys, .keep_previous = true});
    ASSERT_TRUE(reader);
    const std::unique_ptr<download::DeltaSource> source = reader();
    ASSERT_NE(source, nullptr);
    const Status opened = source->open();
    EXPECT_FALSE(opened.ok());
    EXPECT_THAT(opened.message(),
                HasSubstr(std::string(1, platform::kSeparator) + install::kKeptPackage));
    EXPECT_EQ(static_cast<bool>(kept_package_reader(build_values().installation)),
              settings::kKeepPrevious);
}

TEST(FloatingPoint, ResetMasksEveryExceptionAndRoundsToNearest) {
    std::fesetround(FE_DOWNWARD);
    feenableexcept(FE_DIVBYZERO | FE_INVALID);
    platform::reset_floating_point_environment();
    EXPECT_EQ(fegetexcept(), 0);
    EXPECT_EQ(std::fegetround(), FE_TONEAREST);
    volatile double zero = 0.0;
    EXPECT_TRUE(std::isinf(1.0 / zero));
    EXPECT_EQ(std::nearbyint(2.5), 2.0);
}

}  // namespace
}  // namespace zr::app
