// The message box as the installation shows it, from a thread of its own: task-modal, so it
// disables the windows of the thread that shows it and of no other thread.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "../common/win_test_util.h"
#include "platform/message_box.h"

namespace zr::wintest {
namespace {

constexpr wchar_t kBoxTitle[] = L"任务模态测试";

HWND top_level_window(const wchar_t* title) {
    return ::CreateWindowExW(0, L"STATIC", title, WS_OVERLAPPED | WS_CAPTION | WS_VISIBLE, 10, 10,
                             200, 80, nullptr, nullptr, ::GetModuleHandleW(nullptr), nullptr);
}

HWND find_box() {
    HWND box = nullptr;
    pump_until(
        [&] {
            box = ::FindWindowW(L"#32770", kBoxTitle);
            return box != nullptr && ::IsWindowVisible(box);
        },
        10000);
    return box;
}

TEST(TaskModalBox, DisablesTheWindowsOfTheShowingThreadOnlyUnlessSystemModal) {
    struct Case {
        const char* name;
        unsigned style;
        bool own_window_disabled;  // while the box is up
    };
    for (const Case& c : {Case{"plain", platform::kMbOk, true},
                          Case{"error icon", platform::kMbOk | platform::kMbIconError, true},
                          Case{"system-modal", platform::kMbSystemModal, false}}) {
        SCOPED_TRACE(c.name);
        // The windows of this thread stand for the updater's, which belong to the UI thread.
        HWND ui_window = top_level_window(L"界面线程的窗口");
        ASSERT_NE(ui_window, nullptr);
        std::atomic<HWND> own_window{nullptr};
        std::atomic<bool> own_enabled_after{false};
        std::thread shower([&] {
            HWND own = top_level_window(L"显示消息框的线程的窗口");
            own_window = own;
            platform::message_box("任务模态的消息框", "任务模态测试", c.style);
            own_enabled_after = ::IsWindowEnabled(own) != FALSE;
            ::DestroyWindow(own);
        });
        HWND box = find_box();
        if (box == nullptr) {
            ADD_FAILURE() << "no box";
            shower.detach();
            return;
        }
        ASSERT_NE(own_window.load(), nullptr);
        EXPECT_EQ(::IsWindowEnabled(own_window) == FALSE, c.own_window_disabled);
        EXPECT_TRUE(::IsWindowEnabled(ui_window));
        EXPECT_EQ(::GetWindow(box, GW_OWNER), nullptr);
        ::PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED),
                       reinterpret_cast<LPARAM>(::GetDlgItem(box, IDOK)));
        shower.join();
        EXPECT_TRUE(own_enabled_after) << "enabled again once the box is closed";
        ::DestroyWindow(ui_window);
    }
}

}  // namespace
}  // namespace zr::wintest
