// The identities of the two windows and their controls. The layouts themselves are constant
// tables (window_defs.cpp) that the toolkit realises; handlers hold no geometry. The build gives
// the fallback link's texts, which start-up hands down.
#pragma once

#include <span>
#include <string>

#include "platform/toolkit.h"

namespace zr::ui {

enum WindowId : int {
    kNoticeWindow = 1,
    kUpdateWindow = 2,
};

enum ControlId : int {
    // notice window
    kNoticeLabel2 = 101,  // "标签2"
    kNoticeLink1 = 102,   // "超级链接框1"
    kNoticeLabel1 = 103,  // "标签1"
    kNoticeTimer1 = 104,  // "时钟1"
    // update window
    kUpdateZip1 = 201,          // "ZIP压缩1"
    kUpdateTimer = 202,         // "时钟"
    kUpdateProgressBar1 = 203,  // "进度条1"
};

// The notice window's fallback link as the build names it: the maker in the caption, the host of
// the download page in the address.
struct Link {
    std::string province;
    std::string city;
    std::string studio;
    std::string web_host;   // as the caption shows it
    std::string page_host;  // the address's host, may carry ":port"
};

// Both windows, the notice window (the start window) first, its link made from link. The tables
// stay as they are until the next call. UI thread, before initialize_platform().
std::span<const toolkit::WindowDef> window_definitions(const Link& link);

}  // namespace zr::ui
