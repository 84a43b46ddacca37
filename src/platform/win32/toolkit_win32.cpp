#include "platform/win32/toolkit_win32.h"

#include <commctrl.h>
#include <windows.h>

#include <algorithm>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/program.h"
#include "platform/program_core.h"
#include "platform/shell.h"
#include "platform/toolkit.h"
#include "platform/win32/program_win32.h"
#include "platform/win32/system_library.h"
#include "platform/win32/unique_handle.h"
#include "platform/win32/wide.h"

namespace zr::toolkit {
namespace {

using platform::core::deliver;

constexpr wchar_t kWindowClass[] = L"ZrupdaterWindow";
constexpr wchar_t kLabelClass[] = L"ZrupdaterLabel";
constexpr wchar_t kLinkClass[] = L"ZrupdaterLink";
constexpr wchar_t kHiddenClass[] = L"ZrupdaterHidden";  // timers and the ZIP control
constexpr UINT_PTR kTimerId = 1;

struct ControlState {
    const ControlDef* def = nullptr;
    HWND hwnd = nullptr;
    int period = 0;
    int position = 0;
    bool hover = false;
    bool visited = false;
    win32::GdiHandle font;
};

struct OpenWindow {
    explicit OpenWindow(const WindowDef& window)
        : def(&window), controls(std::make_unique<ControlState[]>(window.controls.size())) {
        for (size_t i = 0; i < window.controls.size(); ++i) {
            controls[i].def = &window.controls[i];
        }
    }
    // One state per control of the definition, in its order.
    std::span<ControlState> states() { return {controls.get(), def->controls.size()}; }

    const WindowDef* def;
    HWND hwnd = nullptr;
    // Allocated once and never moved: each control's window keeps its state's address.
    const std::unique_ptr<ControlState[]> controls;
};

// UI thread only.
std::vector<std::unique_ptr<OpenWindow>> open_windows;
bool loop_running = false;

OpenWindow* find_open(int window) {
    for (auto& w : open_windows) {
        if (w->def->id == window) {
            return w.get();
        }
    }
    return nullptr;
}

OpenWindow* find_open(HWND hwnd) {
    for (auto& w : open_windows) {
        if (w->hwnd == hwnd) {
            return w.get();
        }
    }
    return nullptr;
}

ControlState* find_state(int control) {
    for (auto& w : open_windows) {
        for (ControlState& c : w->states()) {
            if (c.def->id == control) {
                return &c;
            }
        }
    }
    return nullptr;
}

// The state of a control that still exists, found afresh.
ControlState* live_state(HWND hwnd) {
    for (auto& w : open_windows) {
        for (ControlState& c : w->states()) {
            if (c.hwnd == hwnd) {
                return ::IsWindow(hwnd) ? &c : nullptr;
            }
        }
    }
    return nullptr;
}

COLORREF colour(Rgb c) {
    return RGB(c.r, c.g, c.b);
}

// The control's text, at most one line's worth.
std::wstring control_text(HWND hwnd) {
    std::wstring text(512, L'\0');
    text.resize(static_cast<size_t>(::GetWindowTextW(hwnd, text.data(), 512)));
    return text;
}

// Paints the control's face, then the text on one line, vertically centred.
void paint_text(HWND hwnd, HGDIOBJ font, Rgb rgb, const std::wstring& text, UINT align) {
    PAINTSTRUCT ps{};
    HDC dc = ::BeginPaint(hwnd, &ps);
    RECT rc{};
    ::GetClientRect(hwnd, &rc);
    ::FillRect(dc, &rc, ::GetSysColorBrush(COLOR_BTNFACE));
    if (!text.empty()) {
        HGDIOBJ old = ::SelectObject(dc, font);
        ::SetBkMode(dc, TRANSPARENT);
        ::SetTextColor(dc, colour(rgb));
        ::DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &rc,
                    align | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
        ::SelectObject(dc, old);
    }
    ::EndPaint(hwnd, &ps);
}

// Made with the first progress bar: the notice window has none.
void ensure_common_controls() {
    static bool done = false;
    if (done) {
        return;
    }
    done = true;
    using Init = BOOL(WINAPI*)(const INITCOMMONCONTROLSEX*);
    if (auto init = win32::library_function<Init>(win32::side_by_side_library(L"comctl32.dll"),
                                                  "InitCommonControlsEx")) {
        const INITCOMMONCONTROLSEX icc{sizeof(INITCOMMONCONTROLSEX), ICC_PROGRESS_CLASS};
        init(&icc);
    }
}

LRESULT label_events(ControlState& c, HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
        case WM_PAINT:
            paint_text(hwnd, c.font.get(), c.def->text_colour, control_text(hwnd), DT_LEFT);
            return 0;
        case WM_ERASEBKGND:
            return 1;
        case WM_GETFONT:
            return reinterpret_cast<LRESULT>(c.font.get());
        case WM_SETTEXT: {
            const LRESULT r = ::DefWindowProcW(hwnd, message, wparam, lparam);
            ::InvalidateRect(hwnd, nullptr, FALSE);
            return r;
        }
        default:
            return ::DefWindowProcW(hwnd, message, wparam, lparam);
    }
}

// Asks for a WM_MOUSELEAVE once the pointer is off the control.
void track_leave(HWND hwnd) {
    TRACKMOUSEEVENT tme{sizeof(TRACKMOUSEEVENT), TME_LEAVE, hwnd, 0};
    ::TrackMouseEvent(&tme);
}

LRESULT link_events(ControlState& c, HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
        case WM_PAINT: {
            std::wstring text = control_text(hwnd);
            if (text.empty()) {
                text = win32::widen(c.def->web_address);
            }
            const Rgb rgb = c.hover     ? c.def->hover_colour
                            : c.visited ? c.def->visited_colour
                                        : c.def->text_colour;
            paint_text(hwnd, ::GetStockObject(DEFAULT_GUI_FONT), rgb, text, DT_CENTER);
            return 0;
        }
        case WM_ERASEBKGND:
            return 1;
        case WM_GETFONT:
            return reinterpret_cast<LRESULT>(::GetStockObject(DEFAULT_GUI_FONT));
        case WM_SETCURSOR:
            ::SetCursor(::LoadCursorW(nullptr, IDC_HAND));
            return TRUE;
        case WM_MOUSEMOVE: {
            RECT rc{};
            ::GetClientRect(hwnd, &rc);
            const POINT pt{static_cast<short>(LOWORD(lparam)), static_cast<short>(HIWORD(lparam))};
            const bool inside = ::PtInRect(&rc, pt) != FALSE;
            if (inside && !c.hover) {
                c.hover = true;
                ::SetCapture(hwnd);
                track_leave(hwnd);
                ::InvalidateRect(hwnd, nullptr, FALSE);
            } else if (!inside && c.hover) {
                c.hover = false;
                ::ReleaseCapture();
                ::InvalidateRect(hwnd, nullptr, FALSE);
            }
            return 0;
        }
        case WM_MOUSELEAVE: {
            // The capture alone is not enough where the system moves no pointer into it once the
            // pointer is off every window of ours (Wine's X11 driver): the hover would stay.
            if (!c.hover) {
                return 0;
            }
            POINT pt{};
            ::GetCursorPos(&pt);
            RECT rc{};
            ::GetWindowRect(hwnd, &rc);
            if (::PtInRect(&rc, pt) != FALSE) {
                // Still over its area: the hover holds. Watched again only where the control
                // itself is under the pointer, or a window over it would post leave after leave.
                if (::WindowFromPoint(pt) == hwnd) {
                    track_leave(hwnd);
                }
                return 0;
            }
            c.hover = false;
            if (::GetCapture() == hwnd) {
                ::ReleaseCapture();
            }
            ::InvalidateRect(hwnd, nullptr, FALSE);
            return 0;
        }
        case WM_CAPTURECHANGED:
            if (c.hover && reinterpret_cast<HWND>(lparam) != hwnd) {
                c.hover = false;
                ::InvalidateRect(hwnd, nullptr, FALSE);
            }
            return 0;
        case WM_LBUTTONDOWN: {
            const bool opened = platform::open_link(c.def->web_address);
            // The window may have been closed inside the shell's loop, and this state freed.
            if (ControlState* still = live_state(hwnd)) {
                still->visited = opened;
                ::InvalidateRect(hwnd, nullptr, FALSE);
            }
            return 0;
        }
        default:
            return ::DefWindowProcW(hwnd, message, wparam, lparam);
    }
}

LRESULT hidden_events(ControlState& c, HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_TIMER && wparam == kTimerId) {
        if (c.period > 0) {
            deliver(c.def->on_tick);
        }
        return 0;
    }
    return ::DefWindowProcW(hwnd, message, wparam, lparam);
}

using ControlEvents = LRESULT (*)(ControlState&, HWND, UINT, WPARAM, LPARAM);

// The procedure of each control class of ours. The control's state is CreateWindowExW's creation
// parameter, kept in GWLP_USERDATA from WM_NCCREATE until the window is gone. WM_NCCREATE is a
// child window's first message (only top-level and sizing windows get WM_GETMINMAXINFO before
// it), so the events always have their state.
template <ControlEvents events>
LRESULT CALLBACK control_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) noexcept {
    if (message == WM_NCCREATE) {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
        ::SetWindowLongPtrW(hwnd, GWLP_USERDATA,
                            reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* c = reinterpret_cast<ControlState*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (c == nullptr) {  // a window of our class that create_control did not make
        return ::DefWindowProcW(hwnd, message, wparam, lparam);
    }
    return events(*c, hwnd, message, wparam, lparam);
}

LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) noexcept {
    switch (message) {
        case WM_KEYDOWN:
            // Escape is the close request. Here, in the window's own procedure, it holds in every
            // loop that hands the window its messages: the event loop, the wait for the
            // installation, a message box's and the shell's own (toolkit test
            // EscapeClosesTheWindowInEveryLoopOfTheUiThread). The key comes to this window, not
            // to a control: no control of ours takes the focus.
            if (wparam == VK_ESCAPE) {
                ::SendMessageW(hwnd, WM_CLOSE, 0, 0);
                return 0;
            }
            break;
        case WM_NCDESTROY: {
            // Sent after the controls are gone, so their state may go now.
            auto it = std::find_if(open_windows.begin(), open_windows.end(),
                                   [hwnd](const auto& w) { return w->hwnd == hwnd; });
            if (it != open_windows.end()) {
                open_windows.erase(it);
                if (open_windows.empty() && loop_running && !platform::core::events_dropped()) {
                    ::PostQuitMessage(0);
                }
            }
            break;
        }
        default:
            break;
    }
    return ::DefWindowProcW(hwnd, message, wparam, lparam);
}

void register_class(const wchar_t* name, WNDPROC proc, HICON icon, HICON small_icon) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = proc;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.hIcon = icon;
    wc.hIconSm = small_icon;
    wc.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    wc.lpszClassName = name;
    ::RegisterClassExW(&wc);
}

HWND create_control(HWND parent, ControlState& c) {
    const ControlDef& d = *c.def;
    const wchar_t* cls = kHiddenClass;
    DWORD ex_style = 0;
    DWORD style = WS_CHILD;
    switch (d.kind) {
        case ControlKind::kLabel:
            cls = kLabelClass;
            break;
        case ControlKind::kHyperlink:
            cls = kLinkClass;
            break;
        case ControlKind::kProgressBar:
            ensure_common_controls();
            cls = PROGRESS_CLASSW;
            ex_style = WS_EX_STATICEDGE;
            break;
        case ControlKind::kTimer:
        case ControlKind::kZip:
            break;
    }
    // The progress bar's class is the common controls' own and takes no state of ours.
    void* state = d.kind == ControlKind::kProgressBar ? nullptr : &c;
    HWND hwnd = ::CreateWindowExW(ex_style, cls, win32::widen(d.caption).c_str(), style,
                                  d.rect.left, d.rect.top, d.rect.width, d.rect.height, parent,
                                  reinterpret_cast<HMENU>(static_cast<INT_PTR>(d.id)),
                                  ::GetModuleHandleW(nullptr), state);
    if (hwnd == nullptr) {
        return nullptr;
    }
    c.hwnd = hwnd;
    switch (d.kind) {
        case ControlKind::kLabel: {
            // The description's character set and quality give way to the default set and
            // proof quality; the empty face lets the system choose.
            LOGFONTW lf{};
            lf.lfHeight = d.font_height;
            lf.lfWeight = FW_NORMAL;
            lf.lfCharSet = DEFAULT_CHARSET;
            lf.lfQuality = PROOF_QUALITY;
            c.font.reset(::CreateFontIndirectW(&lf));
            break;
        }
        case ControlKind::kProgressBar:
            ::SendMessageW(hwnd, PBM_SETRANGE32, 0, 100);
            ::SendMessageW(hwnd, PBM_SETPOS, 0, 0);
            break;
        case ControlKind::kTimer:
            c.period = std::max(0, d.period_ms);
            if (c.period > 0) {
                ::SetTimer(hwnd, kTimerId, static_cast<UINT>(c.period), nullptr);
            }
            break;
        case ControlKind::kHyperlink:
        case ControlKind::kZip:
            break;
    }
    return hwnd;
}

bool still_open(HWND hwnd) {
    return find_open(hwnd) != nullptr && ::IsWindow(hwnd);
}

}  // namespace

bool load_window(int window) {
    if (!platform::on_ui_thread()) {
        return false;
    }
    // The load hands out what waits before it makes the window: other handlers may run inside
    // a load, never inside the window's creation.
    win32::take_messages({.nothing_waiting = true});
    const WindowDef* def = platform::core::find_window(window);
    if (def == nullptr) {
        return false;
    }
    if (OpenWindow* open = find_open(window)) {
        if (::IsIconic(open->hwnd)) {
            ::ShowWindow(open->hwnd, SW_RESTORE);
        } else {
            ::SetForegroundWindow(open->hwnd);
            ::SetActiveWindow(open->hwnd);
        }
        return true;
    }

    HWND hwnd = nullptr;
    {
        platform::core::CreatingScope creating;
        // Centred on the primary screen's full size, not its work area.
        const int left = (::GetSystemMetrics(SM_CXSCREEN) - def->width) / 2;
        const int top = (::GetSystemMetrics(SM_CYSCREEN) - def->height) / 2;
        hwnd =
            ::CreateWindowExW(WS_EX_APPWINDOW, kWindowClass, win32::widen(def->title).c_str(),
                              WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU, left, top, def->width,
                              def->height, nullptr, nullptr, ::GetModuleHandleW(nullptr), nullptr);
        if (hwnd == nullptr) {
            return false;
        }
        auto record = std::make_unique<OpenWindow>(*def);
        record->hwnd = hwnd;
        OpenWindow& w = *record;
        open_windows.push_back(std::move(record));
        for (ControlState& c : w.states()) {
            create_control(hwnd, c);
        }
        for (ControlState& c : w.states()) {
            if (c.hwnd != nullptr && c.def->shown) {
                ::ShowWindow(c.hwnd, SW_SHOWNA);
            }
        }
    }
    // The creation event; the moved and resized events that follow have no handlers.
    deliver(def->on_created);
    if (!still_open(hwnd)) {
        return false;
    }
    ::ShowWindow(hwnd, SW_SHOW);
    ::UpdateWindow(hwnd);
    return still_open(hwnd);
}

void set_timer_period(int control, int period_ms) {
    ControlState* c = find_state(control);
    if (c == nullptr || c->def->kind != ControlKind::kTimer) {
        return;
    }
    const int period = std::max(0, period_ms);
    if (period == c->period) {
        return;
    }
    c->period = period;
    ::KillTimer(c->hwnd, kTimerId);
    if (period > 0) {
        ::SetTimer(c->hwnd, kTimerId, static_cast<UINT>(period), nullptr);
    }
}

void set_progress_position(int control, int position) {
    ControlState* c = find_state(control);
    if (c == nullptr || c->def->kind != ControlKind::kProgressBar) {
        return;
    }
    c->position = std::clamp(position, 0, kProgressPositionMax);
    ::SendMessageW(c->hwnd, PBM_SETPOS, static_cast<WPARAM>(std::min(c->position, 100)), 0);
}

bool is_window_open(int window) {
    return find_open(window) != nullptr;
}

int timer_period(int control) {
    const ControlState* c = find_state(control);
    return c != nullptr ? c->period : 0;
}

int progress_position(int control) {
    const ControlState* c = find_state(control);
    return c != nullptr ? c->position : 0;
}

bool link_visited(int control) {
    const ControlState* c = find_state(control);
    return c != nullptr && c->visited;
}

void close_window(int window) {
    if (OpenWindow* w = find_open(window)) {
        ::SendMessageW(w->hwnd, WM_CLOSE, 0, 0);
    }
}

void fire_timer(int control) {
    const ControlState* c = find_state(control);
    if (c != nullptr && c->def->kind == ControlKind::kTimer && c->period > 0) {
        deliver(c->def->on_tick);
    }
}

}  // namespace zr::toolkit

namespace zr::win32::toolkit_backend {

void initialize() {
    HINSTANCE instance = ::GetModuleHandleW(nullptr);
    // The application icon is resource 1; a program without one gets the system's.
    auto icon = [instance](int size) {
        return static_cast<HICON>(::LoadImageW(instance, MAKEINTRESOURCEW(1), IMAGE_ICON,
                                               ::GetSystemMetrics(size),
                                               ::GetSystemMetrics(size + 1), LR_DEFAULTCOLOR));
    };
    toolkit::register_class(toolkit::kWindowClass, toolkit::window_proc, icon(SM_CXICON),
                            icon(SM_CXSMICON));
    using toolkit::control_proc;
    toolkit::register_class(toolkit::kLabelClass, control_proc<toolkit::label_events>, nullptr,
                            nullptr);
    toolkit::register_class(toolkit::kLinkClass, control_proc<toolkit::link_events>, nullptr,
                            nullptr);
    toolkit::register_class(toolkit::kHiddenClass, control_proc<toolkit::hidden_events>, nullptr,
                            nullptr);
}

bool any_window_open() {
    return !toolkit::open_windows.empty();
}

void set_loop_running(bool running) {
    toolkit::loop_running = running;
}

void dispatch(const MSG& msg) {
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
}

}  // namespace zr::win32::toolkit_backend
