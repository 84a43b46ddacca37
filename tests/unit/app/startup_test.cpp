// Start-up and the ways of ending on the headless toolkit, each in a child process of its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cfenv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include "app/startup.h"
#include "app/update_state.h"
#include "platform/program.h"
#include "platform/toolkit.h"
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
