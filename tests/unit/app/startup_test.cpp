// Start-up and the ways of ending on the headless toolkit, each in a child process of its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cfenv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include "app/startup.h"
#include "download/task_param.h"
#include "platform/program.h"
#include "platform/toolkit.h"
#include "state/update_state.h"
#include "ui/update_window.h"
#include "ui/window_defs.h"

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
            platform::initialize_platform(ui::window_definitions());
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
            platform::initialize_platform(ui::window_definitions());
            platform::register_exit_hook(counting_hook);
            platform::register_exit_hook(counting_hook);
            state::create_update_state();  // the update window's creation handler needs it
            toolkit::load_window(ui::kUpdateWindow, false);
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
            platform::initialize_platform(ui::window_definitions());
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
            platform::initialize_platform(ui::window_definitions());
            toolkit::load_window(ui::kNoticeWindow, false);
            // The hook tries to run a handler: the notice tick would stop "时钟1".
            platform::register_exit_hook([] {
                toolkit::fire_timer(ui::kNoticeTimer1);
                std::fprintf(stderr, "period %d\n", toolkit::timer_period(ui::kNoticeTimer1));
            });
            platform::end_program(0);
        },
        ::testing::ExitedWithCode(0), HasSubstr("period 100"));
}

// The end hold: an end on the UI thread waits while an installation holds it.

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

TEST_F(StartUpDeathTest, AnEndOnTheUiThreadWaitsForTheHolderWhoseEndRunsTheHooksOnce) {
    EXPECT_EXIT(
        {
            platform::initialize_platform(ui::window_definitions());
            platform::register_exit_hook(counting_hook);
            static std::atomic<bool> held{false};
            std::thread holder([] {
                if (!platform::try_hold_end()) {
                    std::fprintf(stderr, "no hold\n");
                }
                held = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                say_on_ui("call taken while the end waits");
                std::fprintf(stderr, "holder ends\n");
                platform::end_program(6);
            });
            holder.detach();
            wait_for(held);
            platform::end_program(0);
        },
        ::testing::ExitedWithCode(6),
        AllOf(HasSubstr("call taken while the end waits (ui)\nholder ends\nhook 1 ui\n"),
              Not(HasSubstr("no hold")), Not(HasSubstr("hook 2"))));
}

TEST_F(StartUpDeathTest, BothWindowsClosedWhileHeldTheUiThreadGoesOnUntilTheHolderEnds) {
    EXPECT_EXIT(
        {
            platform::initialize_platform(ui::window_definitions());
            state::create_update_state();
            platform::register_exit_hook(state::exit_hook);
            platform::register_exit_hook(counting_hook);
            toolkit::load_window(ui::kNoticeWindow, false);
            toolkit::load_window(ui::kUpdateWindow, false);
            std::thread holder([] {
                const platform::EndHold hold;
                std::fprintf(stderr, "held %d\n", int{static_cast<bool>(hold)});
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
            holder.detach();
            const int code = platform::run_event_loop();
            std::fprintf(stderr, "loop ended\n");
            platform::end_program(code);
        },
        ::testing::ExitedWithCode(0),
        HasSubstr("held 1\nloop ended\nthe box is answered (ui)\nhook 1 ui\n"));
}

TEST_F(StartUpDeathTest, AHoldLetGoLetsTheWaitingEndRun) {
    EXPECT_EXIT(
        {
            platform::initialize_platform(ui::window_definitions());
            platform::register_exit_hook(counting_hook);
            static std::atomic<bool> held{false};
            std::thread holder([] {
                (void)platform::try_hold_end();
                held = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                std::fprintf(stderr, "letting go\n");
                platform::release_end_hold();
                std::this_thread::sleep_for(std::chrono::hours(1));
            });
            holder.detach();
            wait_for(held);
            platform::end_program(4);
        },
        ::testing::ExitedWithCode(4), HasSubstr("letting go\nhook 1 ui\n"));
}

TEST_F(StartUpDeathTest, AFatalErrorWhileHeldEndsAtOnceWithoutTheHooks) {
    EXPECT_EXIT(
        {
            platform::initialize_platform(ui::window_definitions());
            platform::register_exit_hook(counting_hook);
            static std::atomic<bool> held{false};
            std::thread holder([] {
                (void)platform::try_hold_end();
                held = true;
                std::this_thread::sleep_for(std::chrono::hours(1));
            });
            holder.detach();
            wait_for(held);
            platform::fatal_error("内存不足");
        },
        ::testing::ExitedWithCode(255), AllOf(HasSubstr("内存不足"), Not(HasSubstr("hook"))));
}

TEST_F(StartUpDeathTest, NoHoldOnceTheEndHasBegun) {
    EXPECT_EXIT(
        {
            platform::initialize_platform(ui::window_definitions());
            platform::register_exit_hook([] {
                std::thread other(
                    [] { std::fprintf(stderr, "hold %d\n", int{platform::try_hold_end()}); });
                other.join();
            });
            platform::end_program(0);
        },
        ::testing::ExitedWithCode(0), HasSubstr("hold 0\n"));
}

// The end-of-task handler reads the download object, which the exit hook releases on the UI
// thread. A handler that the service let through just before the tear-down comes late, here
// after the exit hook, which widens that window as far as it goes.
TEST_F(StartUpDeathTest, AnEndOfTaskEventAfterTheExitHookReadsNothingReleased) {
    EXPECT_EXIT(
        {
            platform::initialize_platform(ui::window_definitions());
            state::create_update_state();
            platform::register_exit_hook(state::exit_hook);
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
            platform::initialize_platform(ui::window_definitions());
            state::create_update_state();
            platform::register_exit_hook(state::exit_hook);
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
