// zr_probe: reads and drives the updater's windows from inside the same Wine session, because
// X tools can't see Wine's window states (activation, z-order, progress positions) dependably.
//
//   zr_probe watch OUT STOPFILE MAX_MS   one JSON line per window state change, until STOPFILE
//   zr_probe press-ok TITLE TIMEOUT_MS   waits for a message box with that title, presses OK
//   zr_probe escape TITLE TIMEOUT_MS     sends Escape to the top-level window with that title
//   zr_probe close TITLE TIMEOUT_MS      asks that window to close (WM_CLOSE)
//   zr_probe nudge-bar TITLE TIMES MS    TIMES over: sets that window's progress bar to 0 and
//                                        waits up to MS for its owner to write the old value back
//   zr_probe list                        one JSON line per visible top-level window
//   zr_probe rect TITLE TIMEOUT_MS       waits for that window, prints "x y w h" (for scripts)
//
// Titles match as substrings. Times are Unix milliseconds, comparable with the host's clock.
#include <windows.h>

#include <commctrl.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <map>
#include <string>
#include <vector>

#include "unix_time.h"

namespace {

std::string utf8(const std::wstring& w) {
    if (w.empty()) {
        return {};
    }
    int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                nullptr, nullptr);
    std::string s(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                        nullptr);
    return s;
}

std::wstring wide(const char* s) {
    int n = MultiByteToWideChar(CP_UTF8, 0, s, -1, nullptr, 0);
    std::wstring w(static_cast<size_t>(n > 0 ? n - 1 : 0), L'\0');
    if (n > 1) {
        MultiByteToWideChar(CP_UTF8, 0, s, -1, w.data(), n);
    }
    return w;
}

std::string json_text(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::wstring window_text(HWND hwnd) {
    wchar_t buf[1024];
    int n = GetWindowTextW(hwnd, buf, 1024);
    return std::wstring(buf, static_cast<size_t>(n > 0 ? n : 0));
}

std::wstring class_name(HWND hwnd) {
    wchar_t buf[256];
    int n = GetClassNameW(hwnd, buf, 256);
    return std::wstring(buf, static_cast<size_t>(n > 0 ? n : 0));
}

// Everything a test asserts about one top-level window, flattened into its JSON form so that a
// change of any part is one string comparison.
struct Seen {
    HWND hwnd;
    std::string json;  // without the time
};

struct ChildInfo {
    std::vector<std::string> texts;    // static texts
    std::vector<std::string> buttons;  // button captions
    std::vector<std::string> bars;     // "pos/min-max"
    bool icon = false;
};

BOOL CALLBACK collect_child(HWND child, LPARAM lp) {
    auto* info = reinterpret_cast<ChildInfo*>(lp);
    std::wstring cls = class_name(child);
    if (!IsWindowVisible(child)) {
        return TRUE;
    }
    if (_wcsicmp(cls.c_str(), L"msctls_progress32") == 0) {
        auto pos = static_cast<int>(SendMessageW(child, PBM_GETPOS, 0, 0));
        int lo = static_cast<int>(SendMessageW(child, PBM_GETRANGE, TRUE, 0));
        int hi = static_cast<int>(SendMessageW(child, PBM_GETRANGE, FALSE, 0));
        info->bars.push_back(std::to_string(pos) + "/" + std::to_string(lo) + "-" +
                             std::to_string(hi));
    } else if (_wcsicmp(cls.c_str(), L"Button") == 0) {
        info->buttons.push_back(utf8(window_text(child)));
    } else if (_wcsicmp(cls.c_str(), L"Static") == 0) {
        LONG style = GetWindowLongW(child, GWL_STYLE);
        if ((style & SS_TYPEMASK) == SS_ICON) {
            // Wine's box keeps its icon control, empty, when the style asks for no icon.
            info->icon = info->icon || SendMessageW(child, STM_GETICON, 0, 0) != 0;
        } else {
            std::wstring t = window_text(child);
            if (!t.empty()) {
                info->texts.push_back(utf8(t));
            }
        }
    }
    return TRUE;
}

std::string json_list(const std::vector<std::string>& v) {
    std::string out = "[";
    for (size_t i = 0; i < v.size(); ++i) {
        out += (i ? "," : "") + json_text(v[i]);
    }
    return out + "]";
}

std::string describe(HWND hwnd, int z) {
    RECT r{};
    GetWindowRect(hwnd, &r);
    DWORD pid = 0;
    GetWindowThreadProcessId(hwnd, &pid);
    ChildInfo info;
    EnumChildWindows(hwnd, collect_child, reinterpret_cast<LPARAM>(&info));
    std::string s;
    s += "\"hwnd\":" + std::to_string(reinterpret_cast<std::uintptr_t>(hwnd));
    s += ",\"pid\":" + std::to_string(pid);
    s += ",\"title\":" + json_text(utf8(window_text(hwnd)));
    s += ",\"class\":" + json_text(utf8(class_name(hwnd)));
    s += ",\"rect\":[" + std::to_string(r.left) + "," + std::to_string(r.top) + "," +
         std::to_string(r.right - r.left) + "," + std::to_string(r.bottom - r.top) + "]";
    s += ",\"z\":" + std::to_string(z);
    s += ",\"foreground\":" + std::string(GetForegroundWindow() == hwnd ? "true" : "false");
    s += ",\"enabled\":" + std::string(IsWindowEnabled(hwnd) ? "true" : "false");
    s += ",\"texts\":" + json_list(info.texts);
    s += ",\"buttons\":" + json_list(info.buttons);
    s += ",\"bars\":" + json_list(info.bars);
    s += ",\"icon\":" + std::string(info.icon ? "true" : "false");
    return s;
}

BOOL CALLBACK collect_top(HWND hwnd, LPARAM lp) {
    auto* v = reinterpret_cast<std::vector<HWND>*>(lp);
    if (IsWindowVisible(hwnd)) {
        v->push_back(hwnd);
    }
    return TRUE;
}

std::vector<Seen> snapshot() {
    std::vector<HWND> tops;
    EnumWindows(collect_top, reinterpret_cast<LPARAM>(&tops));
    std::vector<Seen> out;
    int z = 0;
    for (HWND h : tops) {
        out.push_back({h, describe(h, z++)});
    }
    return out;
}

void write_line(HANDLE out, const std::string& line) {
    std::string l = line + "\n";
    DWORD done = 0;
    WriteFile(out, l.data(), static_cast<DWORD>(l.size()), &done, nullptr);
}

HANDLE open_output(const char* path) {
    return CreateFileW(wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

int watch(const char* out_path, const char* stop_path, int max_ms) {
    HANDLE out = open_output(out_path);
    if (out == INVALID_HANDLE_VALUE) {
        return 2;
    }
    std::wstring stop = wide(stop_path);
    std::map<HWND, std::string> last;
    write_line(out, "{\"t\":" + std::to_string(unix_ms()) + ",\"event\":\"watching\"}");
    const std::int64_t end = unix_ms() + max_ms;
    while (unix_ms() < end && GetFileAttributesW(stop.c_str()) == INVALID_FILE_ATTRIBUTES) {
        std::int64_t t = unix_ms();
        std::map<HWND, std::string> now;
        for (const Seen& s : snapshot()) {
            now[s.hwnd] = s.json;
            auto it = last.find(s.hwnd);
            if (it == last.end() || it->second != s.json) {
                write_line(out, "{\"t\":" + std::to_string(t) + ",\"event\":\"" +
                                    (it == last.end() ? "shown" : "changed") + "\"," + s.json +
                                    "}");
            }
        }
        for (const auto& [hwnd, json] : last) {
            if (!now.count(hwnd)) {
                write_line(out,
                           "{\"t\":" + std::to_string(t) + ",\"event\":\"gone\"," + json + "}");
            }
        }
        last = std::move(now);
        Sleep(10);
    }
    write_line(out, "{\"t\":" + std::to_string(unix_ms()) + ",\"event\":\"stopped\"}");
    CloseHandle(out);
    return 0;
}

struct Find {
    std::wstring title;
    bool dialog_only;
    HWND found = nullptr;
};

BOOL CALLBACK find_title(HWND hwnd, LPARAM lp) {
    auto* f = reinterpret_cast<Find*>(lp);
    if (!IsWindowVisible(hwnd)) {
        return TRUE;
    }
    if (f->dialog_only && class_name(hwnd) != L"#32770") {
        return TRUE;
    }
    if (window_text(hwnd).find(f->title) != std::wstring::npos) {
        f->found = hwnd;
        return FALSE;
    }
    return TRUE;
}

HWND wait_for(const char* title, bool dialog_only, int timeout_ms) {
    const std::int64_t end = unix_ms() + timeout_ms;
    do {
        Find f{wide(title), dialog_only};
        EnumWindows(find_title, reinterpret_cast<LPARAM>(&f));
        if (f.found) {
            return f.found;
        }
        Sleep(10);
    } while (unix_ms() < end);
    return nullptr;
}

void print(const std::string& line) {
    write_line(GetStdHandle(STD_OUTPUT_HANDLE), line);
}

// Whether w is gone within ms of being asked to go.
bool gone_within(HWND w, int ms) {
    for (int i = 0; i < ms / 10 && IsWindow(w); ++i) {
        Sleep(10);
    }
    return !IsWindow(w);
}

int press_ok(const char* title, int timeout_ms) {
    HWND box = wait_for(title, true, timeout_ms);
    if (!box) {
        print("{\"error\":\"no box\"}");
        return 1;
    }
    // Give the box's own message loop time to settle so the press is not lost in its creation.
    Sleep(50);
    print("{\"t\":" + std::to_string(unix_ms()) + "," + describe(box, 0) + "}");
    HWND ok = GetDlgItem(box, IDOK);
    PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(ok));
    return gone_within(box, 5000) ? 0 : 1;
}

int send_escape(const char* title, int timeout_ms) {
    HWND w = wait_for(title, false, timeout_ms);
    if (!w) {
        return 1;
    }
    SetForegroundWindow(w);
    // Scan code and repeat bits as a real key press carries them.
    const LPARAM down = 1 | (static_cast<LPARAM>(MapVirtualKeyW(VK_ESCAPE, MAPVK_VK_TO_VSC)) << 16);
    PostMessageW(w, WM_KEYDOWN, VK_ESCAPE, down);
    PostMessageW(w, WM_KEYUP, VK_ESCAPE, down | (3 << 30));
    return gone_within(w, 3000) ? 0 : 1;
}

int send_close(const char* title, int timeout_ms) {
    HWND w = wait_for(title, false, timeout_ms);
    if (!w) {
        return 1;
    }
    PostMessageW(w, WM_CLOSE, 0, 0);
    return gone_within(w, 3000) ? 0 : 1;
}

BOOL CALLBACK find_bar(HWND child, LPARAM lp) {
    if (_wcsicmp(class_name(child).c_str(), L"msctls_progress32") == 0) {
        *reinterpret_cast<HWND*>(lp) = child;
        return FALSE;
    }
    return TRUE;
}

// The bar's owner writes its position only on its timer's ticks, so a bar that gets its value
// back after being set to 0 shows that a tick ran in between.
int nudge_bar(const char* title, int times, int timeout_ms) {
    HWND w = wait_for(title, false, timeout_ms);
    HWND bar = nullptr;
    if (w) {
        EnumChildWindows(w, find_bar, reinterpret_cast<LPARAM>(&bar));
    }
    if (!bar) {
        print("{\"error\":\"no bar\"}");
        return 1;
    }
    for (int i = 0; i < times; ++i) {
        DWORD_PTR old = 0;
        if (!SendMessageTimeoutW(bar, PBM_SETPOS, 0, 0, SMTO_ABORTIFHUNG, 2000, &old)) {
            print("{\"error\":\"the bar's thread does not answer\"}");
            return 1;
        }
        const std::int64_t set = unix_ms();
        std::int64_t back = -1;
        while (unix_ms() - set < timeout_ms) {
            DWORD_PTR now = 0;
            if (SendMessageTimeoutW(bar, PBM_GETPOS, 0, 0, SMTO_ABORTIFHUNG, 2000, &now) &&
                now == old) {
                back = unix_ms();
                break;
            }
            Sleep(10);
        }
        print("{\"t\":" + std::to_string(set) + ",\"old\":" + std::to_string(old) +
              ",\"back_ms\":" + std::to_string(back < 0 ? -1 : back - set) + "}");
        if (back < 0 || old == 0) {
            return 1;
        }
    }
    return 0;
}

int print_rect(const char* title, int timeout_ms) {
    HWND w = wait_for(title, false, timeout_ms);
    if (!w) {
        return 1;
    }
    RECT r{};
    GetWindowRect(w, &r);
    print(std::to_string(r.left) + " " + std::to_string(r.top) + " " +
          std::to_string(r.right - r.left) + " " + std::to_string(r.bottom - r.top));
    return 0;
}

int list() {
    for (const Seen& s : snapshot()) {
        print("{\"t\":" + std::to_string(unix_ms()) + "," + s.json + "}");
    }
    return 0;
}

int run(int argc, char** argv) {
    std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "watch" && argc == 5) {
        return watch(argv[2], argv[3], std::atoi(argv[4]));
    }
    if (cmd == "press-ok" && argc == 4) {
        return press_ok(argv[2], std::atoi(argv[3]));
    }
    if (cmd == "escape" && argc == 4) {
        return send_escape(argv[2], std::atoi(argv[3]));
    }
    if (cmd == "close" && argc == 4) {
        return send_close(argv[2], std::atoi(argv[3]));
    }
    if (cmd == "nudge-bar" && argc == 5) {
        return nudge_bar(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
    }
    if (cmd == "list" && argc == 2) {
        return list();
    }
    if (cmd == "rect" && argc == 4) {
        return print_rect(argv[2], std::atoi(argv[3]));
    }
    print(
        "usage: zr_probe watch OUT STOPFILE MAX_MS | press-ok TITLE MS | escape TITLE MS | "
        "close TITLE MS | nudge-bar TITLE TIMES MS | list | rect TITLE MS");
    return 64;
}

}  // namespace

// Arguments arrive in UTF-16 so that Chinese titles survive any code page.
int wmain(int argc, wchar_t** wargv) {
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) {
        args.push_back(utf8(wargv[i]));
    }
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    return run(argc, argv.data());
}
