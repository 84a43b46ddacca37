// The Win32 toolkit in this process: the two windows read back from the real windows, and the
// toolkit's rules on probe windows of the test's own.
#include <windows.h>

#include <commctrl.h>
#include <gtest/gtest.h>
#include <objbase.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "../common/win_test_util.h"
#include "app/startup.h"
#include "platform/program.h"
#include "platform/toolkit.h"
#include "platform/win32/program_win32.h"
#include "platform/win32/shell_win32.h"
#include "platform/win32/unique_handle.h"
#include "platform/win32/wide.h"
#include "ui/window_defs.h"

namespace zr::wintest {
namespace {

using toolkit::ControlDef;
using toolkit::ControlKind;
using toolkit::WindowDef;

constexpr int kProbeA = 50;
constexpr int kProbeB = 51;
constexpr int kProbeTimer = 901;
constexpr int kProbeBar = 902;
constexpr int kProbeLink = 903;

int ticks = 0;
void count_tick() {
    ++ticks;
}

struct CreatedSeen {
    bool ran = false;
    bool window_visible = true;
    bool bar_visible = false;
    bool timer_visible = true;
} created_seen;
HWND find_probe_a();
void probe_created() {
    HWND w = find_probe_a();
    created_seen.ran = true;
    created_seen.window_visible = ::IsWindowVisible(w) != FALSE;
    // The controls' own visibility: IsWindowVisible would also count the hidden window.
    auto shown = [w](int id) {
        return (::GetWindowLongW(::GetDlgItem(w, id), GWL_STYLE) & WS_VISIBLE) != 0;
    };
    created_seen.bar_visible = shown(kProbeBar);
    created_seen.timer_visible = shown(kProbeTimer);
}

int update_created = 0;
void slow_update_created() {
    ++update_created;
    ::Sleep(250);
}

std::wstring link_target_for_test() {
    return L"http://127.0.0.1:9/zr-probe.html";
}

constexpr ControlDef kProbeControls[] = {
    {.id = kProbeTimer,
     .kind = ControlKind::kTimer,
     .name = "时钟9",
     .rect = {1, 1, 8, 8},
     .on_tick = count_tick},
    {.id = kProbeBar,
     .kind = ControlKind::kProgressBar,
     .name = "进度条9",
     .rect = {8, 8, 200, 16},
     .shown = true},
    {.id = kProbeLink,
     .kind = ControlKind::kHyperlink,
     .name = "超级链接框9",
     .rect = {8, 40, 200, 24},
     .shown = true,
     .caption = "链接&测试",
     .text_colour = {0, 0, 255},
     .hover_colour = {51, 153, 255},
     .visited_colour = {128, 0, 0},
     .web_address = "http://127.0.0.1:9/zr-probe.html"},
};

std::vector<WindowDef> all_windows() {
    const auto product = app::windows_of_this_build();
    std::vector<WindowDef> all(product.begin(), product.end());
    // The update window's own handlers start a download; its window is what is tested here,
    // with a creation handler slower than the notice window's timer period.
    for (WindowDef& w : all) {
        if (w.id == ui::kUpdateWindow) {
            w.on_created = slow_update_created;
        }
    }
    all.push_back({.id = kProbeA,
                   .title = "探针窗口甲",
                   .width = 300,
                   .height = 200,
                   .on_created = probe_created,
                   .controls = kProbeControls});
    all.push_back({.id = kProbeB, .title = "探针窗口乙", .width = 200, .height = 100});
    return all;
}

HWND top_window(int id) {
    const WindowDef* def = toolkit::find_window_def(id);
    return def == nullptr ? nullptr
                          : ::FindWindowW(L"ZrupdaterWindow", win32::widen(def->title).c_str());
}
HWND find_probe_a() {
    return top_window(kProbeA);
}

RECT client_rect_of(HWND child) {
    RECT rc;
    ::GetWindowRect(child, &rc);
    ::MapWindowPoints(nullptr, ::GetParent(child), reinterpret_cast<POINT*>(&rc), 2);
    return rc;
}

// How many pixels of the control show exactly this colour, as drawn on the screen.
int count_colour(HWND control, COLORREF colour) {
    ::RedrawWindow(control, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW);
    RECT rc;
    ::GetClientRect(control, &rc);
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = rc.right;
    bi.bmiHeader.biHeight = -rc.bottom;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    void* bits = nullptr;
    HDC screen = ::GetDC(control);
    HDC mem = ::CreateCompatibleDC(screen);
    HBITMAP bmp = ::CreateDIBSection(mem, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ old = ::SelectObject(mem, bmp);
    ::BitBlt(mem, 0, 0, rc.right, rc.bottom, screen, 0, 0, SRCCOPY);
    const auto* px = static_cast<const std::uint32_t*>(bits);
    const std::uint32_t want =
        (GetRValue(colour) << 16) | (GetGValue(colour) << 8) | GetBValue(colour);
    int n = 0;
    for (int i = 0; i < rc.right * rc.bottom; ++i) {
        n += (px[i] & 0xFFFFFF) == want ? 1 : 0;
    }
    ::SelectObject(mem, old);
    ::DeleteObject(bmp);
    ::DeleteDC(mem);
    ::ReleaseDC(control, screen);
    return n;
}

class Toolkit : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        static const std::vector<WindowDef> windows = all_windows();
        platform::initialize_platform(windows);
    }
    void TearDown() override {
        for (int id : {int{ui::kNoticeWindow}, int{ui::kUpdateWindow}, kProbeA, kProbeB}) {
            toolkit::close_window(id);
        }
        pump_for(50);
    }
};

void expect_window_as_defined(int id) {
    const WindowDef& def = *toolkit::find_window_def(id);
    SCOPED_TRACE(def.title);
    HWND w = top_window(id);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(window_text(w), win32::widen(def.title));
    RECT rc;
    ::GetWindowRect(w, &rc);
    EXPECT_EQ(rc.right - rc.left, def.width);
    EXPECT_EQ(rc.bottom - rc.top, def.height);
    EXPECT_EQ(rc.left, (::GetSystemMetrics(SM_CXSCREEN) - def.width) / 2);
    EXPECT_EQ(rc.top, (::GetSystemMetrics(SM_CYSCREEN) - def.height) / 2);
    const LONG style = ::GetWindowLongW(w, GWL_STYLE);
    EXPECT_TRUE(style & WS_SYSMENU);
    EXPECT_TRUE((style & WS_CAPTION) == WS_CAPTION);
    EXPECT_FALSE(style & (WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX));
    EXPECT_FALSE(::GetWindowLongW(w, GWL_EXSTYLE) & WS_EX_TOPMOST);
    EXPECT_EQ(::GetWindow(w, GW_OWNER), nullptr);
    EXPECT_TRUE(::IsWindowVisible(w));

    for (const ControlDef& c : def.controls) {
        SCOPED_TRACE(c.name);
        HWND child = ::GetDlgItem(w, c.id);
        ASSERT_NE(child, nullptr);
        const RECT r = client_rect_of(child);
        EXPECT_EQ(toolkit::Rect({r.left, r.top, r.right - r.left, r.bottom - r.top}), c.rect);
        EXPECT_EQ(::IsWindowVisible(child) != FALSE, c.shown);
        if (c.kind == ControlKind::kLabel || c.kind == ControlKind::kHyperlink) {
            EXPECT_EQ(window_text(child), win32::widen(c.caption));
        }
        if (c.kind == ControlKind::kLabel) {
            HFONT font = reinterpret_cast<HFONT>(::SendMessageW(child, WM_GETFONT, 0, 0));
            ASSERT_NE(font, nullptr);
            LOGFONTW lf{};
            ::GetObjectW(font, sizeof lf, &lf);
            EXPECT_EQ(lf.lfHeight, c.font_height);
            EXPECT_EQ(lf.lfCharSet, DEFAULT_CHARSET);
            EXPECT_EQ(lf.lfQuality, PROOF_QUALITY);
            EXPECT_EQ(lf.lfWeight, FW_NORMAL);
            HDC dc = ::GetDC(child);
            HGDIOBJ old = ::SelectObject(dc, font);
            TEXTMETRICW tm{};
            ::GetTextMetricsW(dc, &tm);

            ::SelectObject(dc, old);
            ::ReleaseDC(child, dc);
            // The character height; Wine's rasteriser rounds ascent and leading apart, which
            // may cost the sum one pixel.
            EXPECT_NEAR(tm.tmHeight - tm.tmInternalLeading, -c.font_height, 1);
        }
        if (c.kind == ControlKind::kHyperlink) {
            EXPECT_EQ(reinterpret_cast<HGDIOBJ>(::SendMessageW(child, WM_GETFONT, 0, 0)),
                      ::GetStockObject(DEFAULT_GUI_FONT));
        }
        if (c.kind == ControlKind::kProgressBar) {
            wchar_t cls[64];
            ::GetClassNameW(child, cls, 64);
            EXPECT_STREQ(cls, L"msctls_progress32");
            EXPECT_TRUE(::GetWindowLongW(child, GWL_EXSTYLE) & WS_EX_STATICEDGE);
            EXPECT_FALSE(::GetWindowLongW(child, GWL_STYLE) & PBS_SMOOTH);
            PBRANGE range{};
            ::SendMessageW(child, PBM_GETRANGE, FALSE, reinterpret_cast<LPARAM>(&range));
            EXPECT_EQ(range.iLow, 0);
            EXPECT_EQ(range.iHigh, 100);
            EXPECT_EQ(::SendMessageW(child, PBM_GETPOS, 0, 0), 0);
        }
    }
}

TEST_F(Toolkit, NoticeWindowIsAsDefinedAndItsCreationStartsTheTimer) {
    ASSERT_TRUE(toolkit::load_window(ui::kNoticeWindow));
    expect_window_as_defined(ui::kNoticeWindow);
    // Black text on button face; the link in its normal colour.
    HWND notice = top_window(ui::kNoticeWindow);
    HWND label = ::GetDlgItem(notice, ui::kNoticeLabel1);
    EXPECT_GT(count_colour(label, RGB(0, 0, 0)), 50);
    EXPECT_GT(count_colour(label, ::GetSysColor(COLOR_BTNFACE)), 416 * 56 / 2);
    EXPECT_GT(count_colour(::GetDlgItem(notice, ui::kNoticeLink1), RGB(0, 0, 255)), 20);
    EXPECT_EQ(toolkit::timer_period(ui::kNoticeTimer1), 100);
    EXPECT_FALSE(toolkit::is_window_open(ui::kUpdateWindow));
}

TEST_F(Toolkit, UpdateWindowIsAsDefinedWithItsTimerRunning) {
    ASSERT_TRUE(toolkit::load_window(ui::kUpdateWindow));
    expect_window_as_defined(ui::kUpdateWindow);
    EXPECT_EQ(toolkit::timer_period(ui::kUpdateTimer), 1000);
}

TEST_F(Toolkit, FirstNoticeTickOpensOneUpdateWindowInFrontAndStopsTheTimer) {
    update_created = 0;
    ASSERT_TRUE(toolkit::load_window(ui::kNoticeWindow));
    ASSERT_TRUE(pump_until([] { return toolkit::is_window_open(ui::kUpdateWindow); }, 5000));
    pump_for(400);  // several periods of "时钟1": a second tick would show here
    EXPECT_EQ(update_created, 1);
    EXPECT_EQ(toolkit::timer_period(ui::kNoticeTimer1), 0);
    HWND notice = top_window(ui::kNoticeWindow);
    HWND update = top_window(ui::kUpdateWindow);
    EXPECT_TRUE(::IsWindowVisible(notice));
    EXPECT_TRUE(::IsWindowVisible(update));
    EXPECT_EQ(windows_of(::GetCurrentProcessId(), window_text(update)).size(), 1u);
    // In front: the update window comes before the notice window in the z-order.
    HWND w = ::GetTopWindow(nullptr);
    while (w != nullptr && w != notice && w != update) {
        w = ::GetWindow(w, GW_HWNDNEXT);
    }
    EXPECT_EQ(w, update);
}

TEST_F(Toolkit, CreationEventFindsControlsInPlaceAndTheWindowHidden) {
    created_seen = {};
    ASSERT_TRUE(toolkit::load_window(kProbeA));
    EXPECT_TRUE(created_seen.ran);
    EXPECT_FALSE(created_seen.window_visible);
    EXPECT_TRUE(created_seen.bar_visible);
    EXPECT_FALSE(created_seen.timer_visible);
    EXPECT_TRUE(::IsWindowVisible(find_probe_a()));
}

TEST_F(Toolkit, LoadingAnOpenWindowMakesNoSecondCopy) {
    created_seen = {};
    ASSERT_TRUE(toolkit::load_window(kProbeA));
    created_seen = {};
    ASSERT_TRUE(toolkit::load_window(kProbeA));
    EXPECT_FALSE(created_seen.ran);
    EXPECT_EQ(windows_of(::GetCurrentProcessId(), L"探针窗口甲").size(), 1u);
}

TEST_F(Toolkit, TimerPeriodRules) {
    ASSERT_TRUE(toolkit::load_window(kProbeA));
    EXPECT_EQ(toolkit::timer_period(kProbeTimer), 0);
    ticks = 0;
    pump_for(300);
    EXPECT_EQ(ticks, 0) << "a timer with period 0 must not tick";

    toolkit::set_timer_period(kProbeTimer, 100);
    EXPECT_EQ(toolkit::timer_period(kProbeTimer), 100);
    EXPECT_TRUE(pump_until([] { return ticks >= 3; }, 3000));

    // Writing the same period again must not restart the system timer: with a restart every
    // 250 ms a 400 ms timer would never tick.
    toolkit::set_timer_period(kProbeTimer, 400);
    ticks = 0;
    for (int i = 0; i < 8; ++i) {
        pump_for(250);
        toolkit::set_timer_period(kProbeTimer, 400);
    }
    EXPECT_GE(ticks, 2);

    toolkit::set_timer_period(kProbeTimer, 0);
    EXPECT_EQ(toolkit::timer_period(kProbeTimer), 0);
    ticks = 0;
    pump_for(300);
    EXPECT_EQ(ticks, 0);

    toolkit::set_timer_period(kProbeTimer, 50);
    toolkit::set_timer_period(kProbeTimer, -20);
    EXPECT_EQ(toolkit::timer_period(kProbeTimer), 0);
    ticks = 0;
    pump_for(300);
    EXPECT_EQ(ticks, 0);
}

TEST_F(Toolkit, ProgressPositionIsStoredUpTo32767AndShownUpTo100) {
    ASSERT_TRUE(toolkit::load_window(kProbeA));
    HWND bar = ::GetDlgItem(find_probe_a(), kProbeBar);
    struct Case {
        int written;
        int stored;
        int shown;
    };
    for (const Case& c : {Case{50, 50, 50}, Case{150, 150, 100}, Case{-5, 0, 0},
                          Case{40000, 32767, 100}, Case{100, 100, 100}, Case{0, 0, 0}}) {
        toolkit::set_progress_position(kProbeBar, c.written);
        EXPECT_EQ(toolkit::progress_position(kProbeBar), c.stored) << c.written;
        EXPECT_EQ(::SendMessageW(bar, PBM_GETPOS, 0, 0), c.shown) << c.written;
    }
}

void CALLBACK end_loop_guard(HWND, UINT, UINT_PTR, DWORD) {
    ::PostQuitMessage(99);
}

TEST_F(Toolkit, EscapeClosesOneWindowAndTheLastCloseEndsTheLoopWithZero) {
    ASSERT_TRUE(toolkit::load_window(kProbeA));
    ASSERT_TRUE(toolkit::load_window(kProbeB));
    ::PostMessageW(find_probe_a(), WM_KEYDOWN, VK_ESCAPE, 0);
    pump_for(200);
    EXPECT_FALSE(toolkit::is_window_open(kProbeA));
    EXPECT_TRUE(toolkit::is_window_open(kProbeB));

    ::PostMessageW(top_window(kProbeB), WM_KEYDOWN, VK_ESCAPE, 0);
    // Should the loop not end, this ends it with a code that fails the test.
    const UINT_PTR guard = ::SetTimer(nullptr, 0, 10000, end_loop_guard);
    EXPECT_EQ(platform::run_event_loop(), 0);
    ::KillTimer(nullptr, guard);
    EXPECT_FALSE(toolkit::is_window_open(kProbeB));
    EXPECT_EQ(platform::run_event_loop(), 0) << "no window: the loop must not start";
}

// Escape pressed in a window while some loop of the UI thread runs: the first tick of a thread
// timer (which any loop dispatches) activates the window, as a click does, and posts the key;
// later ticks end the loop under test once the window is gone (or close it themselves after 5 s).
struct EscapeInLoop {
    int window = 0;
    bool sent = false;
    bool focus_on_window = false;  // when the key was sent
    bool given_up = false;         // the window was still open after 5 s
    int ticks = 0;
    UINT_PTR timer = 0;
    HANDLE gone = nullptr;  // set once the window is gone, for a loop that waits for an object
} escape_in_loop;

constexpr wchar_t kLoopBoxTitle[] = L"消息框的循环";

void CALLBACK escape_tick(HWND, UINT, UINT_PTR, DWORD) {
    EscapeInLoop& e = escape_in_loop;
    ++e.ticks;
    if (!e.sent) {
        if (HWND w = top_window(e.window); w != nullptr && ::IsWindowVisible(w)) {
            ::SetActiveWindow(w);
            e.focus_on_window = ::GetFocus() == w;
            ::PostMessageW(w, WM_KEYDOWN, VK_ESCAPE, 0);
            e.sent = true;
        }
        return;
    }
    const bool open = toolkit::is_window_open(e.window);
    if (open && e.ticks < 100) {
        return;
    }
    e.given_up = open;
    ::KillTimer(nullptr, e.timer);
    toolkit::close_window(e.window);  // what ends the event loop and the wait
    if (e.gone != nullptr) {
        ::SetEvent(e.gone);
    }
    if (HWND box = ::FindWindowW(L"#32770", kLoopBoxTitle)) {
        ::PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED),
                       reinterpret_cast<LPARAM>(::GetDlgItem(box, IDOK)));
    }
}

TEST_F(Toolkit, EscapeClosesTheWindowInEveryLoopOfTheUiThread) {
    struct Loop {
        const char* name;
        void (*run)();
    };
    const Loop loops[] = {
        {"the event loop", [] { EXPECT_EQ(platform::run_event_loop(), 0); }},
        // The wait for the installation once both windows are closed.
        {"taking messages until done",
         [] { platform::take_messages_until([] { return !toolkit::is_window_open(kProbeB); }); }},
        // The first instance's wait for the elevated helper: until an object is signalled.
        {"waiting for an object",
         [] {
             win32::KernelHandle gone(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
             ASSERT_TRUE(gone);
             escape_in_loop.gone = gone.get();
             win32::take_messages({.object = gone.get()});
             escape_in_loop.gone = nullptr;
         }},
        // As a fatal error's box: on the UI thread, not task-modal, so the windows stay enabled.
        {"a message box's loop",
         [] { ::MessageBoxW(nullptr, L"循环", kLoopBoxTitle, MB_OK | MB_SETFOREGROUND); }},
        // As the shell's own loop ("open with", DDE): not ours, it takes and dispatches.
        {"a loop that only dispatches",
         [] { pump_until([] { return !toolkit::is_window_open(kProbeB); }, 10000); }},
    };
    for (const Loop& loop : loops) {
        SCOPED_TRACE(loop.name);
        escape_in_loop = {.window = kProbeB};
        ASSERT_TRUE(toolkit::load_window(kProbeB));
        escape_in_loop.timer = ::SetTimer(nullptr, 0, 50, escape_tick);
        loop.run();
        ::KillTimer(nullptr, escape_in_loop.timer);
        EXPECT_TRUE(escape_in_loop.sent);
        EXPECT_TRUE(escape_in_loop.focus_on_window) << "the key would go elsewhere";
        EXPECT_FALSE(escape_in_loop.given_up) << "Escape left the window open";
        EXPECT_FALSE(toolkit::is_window_open(kProbeB));
        toolkit::close_window(kProbeB);
        pump_for(50);
    }
}

TEST_F(Toolkit, HyperlinkHoverCapturesTheMouseAndReleasesItOutside) {
    ASSERT_TRUE(toolkit::load_window(kProbeA));
    HWND link = ::GetDlgItem(find_probe_a(), kProbeLink);
    const COLORREF normal = RGB(0, 0, 255);
    const COLORREF hover = RGB(51, 153, 255);
    EXPECT_GT(count_colour(link, normal), 20);
    EXPECT_EQ(count_colour(link, hover), 0);
    ::SendMessageW(link, WM_MOUSEMOVE, 0, MAKELPARAM(5, 5));
    EXPECT_EQ(::GetCapture(), link);
    EXPECT_GT(count_colour(link, hover), 20);
    EXPECT_EQ(count_colour(link, normal), 0);
    ::SendMessageW(link, WM_MOUSEMOVE, 0, MAKELPARAM(static_cast<WORD>(-3), 5));
    EXPECT_EQ(::GetCapture(), nullptr);
    EXPECT_GT(count_colour(link, normal), 20);
    ::SendMessageW(link, WM_SETCURSOR, reinterpret_cast<WPARAM>(link), HTCLIENT);
    EXPECT_EQ(::GetCursor(), ::LoadCursorW(nullptr, IDC_HAND));
}

// The pointer moved by the display server, not by us: leaving the link straight off every window
// of ours ends the hover too, also where the system then delivers no move to the capture (Wine's
// X11 driver, which grabs no pointer for a capture).
void move_pointer_on_display(int x, int y) {
    auto mover = spawn(L"C:\\windows\\system32\\start.exe",
                       {L"/wait", L"/unix", L"/usr/bin/xdotool", L"mousemove", std::to_wstring(x),
                        std::to_wstring(y)});
    ASSERT_TRUE(mover);
    ASSERT_EQ(wait_exit(*mover, 10000), 0u);
}

TEST_F(Toolkit, HyperlinkHoverEndsWhenThePointerLeavesEveryWindowOfOurs) {
    ASSERT_TRUE(toolkit::load_window(kProbeA));
    HWND window = find_probe_a();
    HWND link = ::GetDlgItem(window, kProbeLink);
    RECT rc;
    ::GetWindowRect(link, &rc);
    move_pointer_on_display(rc.left + 5, rc.top + 5);
    ASSERT_TRUE(pump_until([&] { return ::GetCapture() == link; }, 3000));
    ::GetWindowRect(window, &rc);
    // Beyond the window's right edge and below it: the desktop, no window of this process.
    move_pointer_on_display(rc.right + 40, rc.bottom + 40);
    EXPECT_TRUE(pump_until([] { return ::GetCapture() == nullptr; }, 3000));
    EXPECT_GT(count_colour(link, RGB(0, 0, 255)), 20);
    EXPECT_EQ(count_colour(link, RGB(51, 153, 255)), 0);
}

// Sets the default value of HKEY_CLASSES_ROOT\sub for the test, and puts back what was there.
class ClassValue {
  public:
    ClassValue(const std::wstring& sub, const std::wstring& value) : sub_(sub) {
        HKEY key = nullptr;
        ::RegCreateKeyExW(HKEY_CLASSES_ROOT, sub.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                          &key, nullptr);
        wchar_t old[2048];
        DWORD bytes = sizeof old;
        DWORD type = 0;
        if (::RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(old),
                               &bytes) == ERROR_SUCCESS &&
            type == REG_SZ) {
            had_ = true;
            old_.assign(old, bytes / sizeof(wchar_t));
        }
        set(key, value);
        ::RegCloseKey(key);
    }
    ~ClassValue() {
        HKEY key = nullptr;
        ::RegOpenKeyExW(HKEY_CLASSES_ROOT, sub_.c_str(), 0, KEY_ALL_ACCESS, &key);
        if (had_) {
            ::RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(old_.data()),
                             static_cast<DWORD>(old_.size() * sizeof(wchar_t)));
        } else {
            ::RegDeleteValueW(key, nullptr);
        }
        ::RegCloseKey(key);
    }

  private:
    static void set(HKEY key, const std::wstring& value) {
        ::RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                         static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    }
    std::wstring sub_;
    bool had_ = false;
    std::wstring old_;
};

class HyperlinkOpen : public Toolkit {
  protected:
    void SetUp() override {
        out_ = this_exe_dir() + L"\\link_opened.txt";
        ::DeleteFileW(out_.c_str());
        ASSERT_TRUE(toolkit::load_window(kProbeA));
    }
    void TearDown() override {
        ::DeleteFileW(out_.c_str());
        Toolkit::TearDown();
    }
    // Clicks the link and waits for the stand-in browser to record what it was given.
    std::wstring click(DWORD wait_ms = 5000) {
        HWND link = ::GetDlgItem(find_probe_a(), kProbeLink);
        ::SendMessageW(link, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(5, 5));
        ::SendMessageW(link, WM_LBUTTONUP, 0, MAKELPARAM(5, 5));
        std::wstring got;
        pump_until(
            [&] {
                got = read_utf16_of_utf8_file(out_);
                return !got.empty();
            },
            wait_ms);
        return got;
    }
    std::wstring recorder() const {
        return L"\"" + windows_path(L"" ZR_PROBE_EXE) + L"\" record \"" + out_ + L"\"";
    }
    std::wstring out_;
};

TEST_F(HyperlinkOpen, ShellOpensTheWebAddressAndTheLinkIsVisited) {
    ClassValue http(L"http\\shell\\open\\command", recorder() + L" \"%1\"");
    EXPECT_EQ(click(), link_target_for_test() + L"\n");
    EXPECT_TRUE(toolkit::link_visited(kProbeLink));
    HWND link = ::GetDlgItem(find_probe_a(), kProbeLink);
    ::ReleaseCapture();  // the click left the pointer "over" the link
    ::SendMessageW(link, WM_MOUSEMOVE, 0, MAKELPARAM(static_cast<WORD>(-3), 5));
    EXPECT_GT(count_colour(link, RGB(128, 0, 0)), 20);
    EXPECT_EQ(count_colour(link, RGB(0, 0, 255)), 0);
}

TEST_F(HyperlinkOpen, WhenTheShellFailsTheHtmCommandGetsTheAddressAfterABlank) {
    ClassValue http(L"http\\shell\\open\\command", L"\"C:\\nowhere\\missing-browser.exe\" \"%1\"");
    ClassValue htm(L".htm", L"ZrProbePage");
    ClassValue page(L"ZrProbePage\\shell\\open\\command", recorder());
    EXPECT_EQ(click(), link_target_for_test() + L"\n");
    EXPECT_TRUE(toolkit::link_visited(kProbeLink));
}

TEST_F(HyperlinkOpen, NothingToOpenWithLeavesTheLinkUnvisited) {
    ClassValue http(L"http\\shell\\open\\command", L"\"C:\\nowhere\\missing-browser.exe\" \"%1\"");
    ClassValue htm(L".htm", L"ZrProbeNoSuchClass");
    // Nothing is started, so a short wait shows it.
    EXPECT_EQ(click(800), L"");
    EXPECT_FALSE(toolkit::link_visited(kProbeLink));
}

// What the link's shell call saw, through a stand-in for the shell's open call.
struct ShellCall {
    int calls = 0;
    DWORD thread = 0;
    HRESULT com = E_FAIL;  // CoInitializeEx on the calling thread, during the call
    std::wstring verb;
    std::wstring file;
    INT show = -1;
    // As an "open with" dialog's loop lets the user do: the window is closed during the call,
    // and opened again at once so that its new link state takes the freed place, where a late
    // write through the old state shows as a visited link that nobody clicked.
    bool close_and_reopen = false;
    bool reopened_in_place = false;
    // As an end sequence taken inside the shell's loop does.
    bool leave_apartment = false;
} shell_call;

// The calling thread's apartment as a second entry finds it: S_FALSE when it is in one.
HRESULT apartment_now() {
    const HRESULT hr = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (SUCCEEDED(hr)) {
        ::CoUninitialize();
    }
    return hr;
}

HWND probe_link() {
    return ::GetDlgItem(find_probe_a(), kProbeLink);
}

HINSTANCE WINAPI shell_stand_in(HWND, LPCWSTR verb, LPCWSTR file, LPCWSTR, LPCWSTR, INT show) {
    ++shell_call.calls;
    shell_call.thread = ::GetCurrentThreadId();
    shell_call.com = apartment_now();
    shell_call.verb = verb != nullptr ? verb : L"(null)";
    shell_call.file = file != nullptr ? file : L"(null)";
    shell_call.show = show;
    if (shell_call.close_and_reopen) {
        const LONG_PTR old_state = ::GetWindowLongPtrW(probe_link(), GWLP_USERDATA);
        toolkit::close_window(kProbeA);
        if (!toolkit::is_window_open(kProbeA) && toolkit::load_window(kProbeA)) {
            shell_call.reopened_in_place =
                ::GetWindowLongPtrW(probe_link(), GWLP_USERDATA) == old_state;
        }
    }
    if (shell_call.leave_apartment) {
        win32::shell_backend::leave_shell_apartment();
    }
    return reinterpret_cast<HINSTANCE>(static_cast<INT_PTR>(42));  // above 32: opened
}

class HyperlinkShell : public Toolkit {
  protected:
    void SetUp() override {
        shell_call = {};
        win32::shell_backend::set_shell_open(shell_stand_in);
        ASSERT_TRUE(toolkit::load_window(kProbeA));
    }
    void TearDown() override {
        win32::shell_backend::set_shell_open(nullptr);
        Toolkit::TearDown();
    }
    static void click() {
        HWND link = probe_link();
        ::SendMessageW(link, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(5, 5));
        ::SendMessageW(link, WM_LBUTTONUP, 0, MAKELPARAM(5, 5));
        ::ReleaseCapture();
    }
};

TEST_F(HyperlinkShell, CallRunsOnTheUiThreadInsideItsComApartment) {
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        click();
        EXPECT_EQ(shell_call.calls, round);
        EXPECT_EQ(shell_call.thread, ::GetCurrentThreadId());
        EXPECT_EQ(shell_call.com, S_FALSE) << std::hex << shell_call.com;
        EXPECT_EQ(shell_call.verb, L"open");
        EXPECT_EQ(shell_call.file, link_target_for_test());
        EXPECT_EQ(shell_call.show, SW_SHOW);
        EXPECT_TRUE(toolkit::link_visited(kProbeLink));
    }
}

TEST_F(HyperlinkShell, WindowClosedDuringTheCallIsNotWrittenAfterIt) {
    shell_call.close_and_reopen = true;
    click();
    ASSERT_EQ(shell_call.calls, 1);
    ASSERT_TRUE(toolkit::is_window_open(kProbeA));
    // Without this the case could not see a late write; the heap gives a freed block of the
    // same size back first.
    ASSERT_TRUE(shell_call.reopened_in_place) << "the new link state lies elsewhere";
    EXPECT_FALSE(toolkit::link_visited(kProbeLink)) << "the closed link's state was written";
    // The new window's link works as any other.
    shell_call.close_and_reopen = false;
    click();
    EXPECT_TRUE(toolkit::link_visited(kProbeLink));
}

TEST_F(HyperlinkShell, ApartmentIsLeftAtTheEndButNotInsideAShellCall) {
    click();
    ASSERT_EQ(shell_call.com, S_FALSE);
    shell_call.leave_apartment = true;
    click();
    EXPECT_EQ(apartment_now(), S_FALSE) << "left while the shell call ran";
    shell_call.leave_apartment = false;
    win32::shell_backend::leave_shell_apartment();
    EXPECT_EQ(apartment_now(), S_OK) << "still in the apartment after leaving it";
    click();
    EXPECT_EQ(shell_call.com, S_FALSE) << "the next shell call runs outside an apartment";
}

}  // namespace
}  // namespace zr::wintest
