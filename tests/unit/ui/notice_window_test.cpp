// The notice window's handlers and the toolkit's rules on the headless toolkit.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "platform/program.h"
#include "platform/toolkit.h"
#include "ui/handlers.h"
#include "ui/window_defs.h"

namespace zr::ui {
namespace {

class NoticeWindow : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The update window's own handlers start a download; its window is what is tested here.
        const auto defined = window_definitions({});
        static std::vector<toolkit::WindowDef> windows(defined.begin(), defined.end());
        for (toolkit::WindowDef& w : windows) {
            if (w.id == kUpdateWindow) {
                w.on_created = nullptr;
            }
        }
        platform::initialize_platform(windows);
    }
    void TearDown() override {
        toolkit::close_window(kUpdateWindow);
        toolkit::close_window(kNoticeWindow);
    }
};

TEST_F(NoticeWindow, CreationStartsTheTimerAt100AndOpensNothingYet) {
    ASSERT_TRUE(toolkit::load_window(kNoticeWindow));
    EXPECT_EQ(toolkit::timer_period(kNoticeTimer1), 100);
    EXPECT_FALSE(toolkit::is_window_open(kUpdateWindow));
}

TEST_F(NoticeWindow, FirstTickStopsTheTimerAndOpensTheUpdateWindowOnce) {
    ASSERT_TRUE(toolkit::load_window(kNoticeWindow));
    toolkit::fire_timer(kNoticeTimer1);
    EXPECT_EQ(toolkit::timer_period(kNoticeTimer1), 0);
    EXPECT_TRUE(toolkit::is_window_open(kUpdateWindow));
    EXPECT_TRUE(toolkit::is_window_open(kNoticeWindow));
    EXPECT_EQ(toolkit::timer_period(kUpdateTimer), 1000);
    // A stopped timer brings no second tick.
    toolkit::close_window(kUpdateWindow);
    toolkit::fire_timer(kNoticeTimer1);
    EXPECT_FALSE(toolkit::is_window_open(kUpdateWindow));
}

TEST_F(NoticeWindow, ClosedBeforeItsFirstTickItNeverOpensTheUpdateWindow) {
    ASSERT_TRUE(toolkit::load_window(kNoticeWindow));
    toolkit::close_window(kNoticeWindow);
    toolkit::fire_timer(kNoticeTimer1);
    EXPECT_FALSE(toolkit::is_window_open(kUpdateWindow));
    EXPECT_EQ(platform::run_event_loop(), 0) << "no window: the loop must not start";
}

TEST_F(NoticeWindow, LoadingTheUpdateWindowTwiceGivesOne) {
    ASSERT_TRUE(toolkit::load_window(kUpdateWindow));
    toolkit::set_progress_position(kUpdateProgressBar1, 42);
    ASSERT_TRUE(toolkit::load_window(kUpdateWindow));
    EXPECT_EQ(toolkit::progress_position(kUpdateProgressBar1), 42) << "a new copy would be at 0";
}

TEST_F(NoticeWindow, TimerPeriodRules) {
    ASSERT_TRUE(toolkit::load_window(kNoticeWindow));
    struct Case {
        int written;
        int period;
    };
    for (const Case& c : {Case{250, 250}, Case{250, 250}, Case{0, 0}, Case{-7, 0}, Case{1, 1}}) {
        toolkit::set_timer_period(kNoticeTimer1, c.written);
        EXPECT_EQ(toolkit::timer_period(kNoticeTimer1), c.period) << c.written;
    }
    // Writes to a control that is not a timer change nothing.
    toolkit::set_timer_period(kNoticeLabel1, 100);
    EXPECT_EQ(toolkit::timer_period(kNoticeLabel1), 0);
}

TEST_F(NoticeWindow, ProgressIsStoredWithin0To32767) {
    ASSERT_TRUE(toolkit::load_window(kUpdateWindow));
    struct Case {
        int written;
        int stored;
    };
    for (const Case& c : {Case{50, 50}, Case{150, 150}, Case{-1, 0}, Case{32768, 32767},
                          Case{2147483647, 32767}, Case{-2147483647 - 1, 0}}) {
        toolkit::set_progress_position(kUpdateProgressBar1, c.written);
        EXPECT_EQ(toolkit::progress_position(kUpdateProgressBar1), c.stored) << c.written;
    }
}

TEST_F(NoticeWindow, TheEventLoopRunsTheHandOverOnTheClock) {
    ASSERT_TRUE(toolkit::load_window(kNoticeWindow));
    // Ends the loop from inside: once the update window is up, close both.
    static bool closed = false;
    closed = false;
    std::thread([] {
        for (int i = 0; i < 300 && !closed; ++i) {
            platform::call_on_ui_thread(
                [](void*) {
                    if (toolkit::is_window_open(kUpdateWindow)) {
                        toolkit::close_window(kUpdateWindow);
                        toolkit::close_window(kNoticeWindow);
                        closed = true;
                    }
                },
                nullptr);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }).detach();
    EXPECT_EQ(platform::run_event_loop(), 0);
    EXPECT_TRUE(closed);
}

}  // namespace
}  // namespace zr::ui
