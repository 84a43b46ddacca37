// The identities of the two windows and their controls. The layouts themselves are constant
// tables (window_defs.cpp) that the toolkit realises; handlers hold no geometry.
#pragma once

#include <span>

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

// Both windows, the notice window (the start window) first.
std::span<const toolkit::WindowDef> window_definitions();

// The fallback link of the notice window, from the build-time settings.
const char* link_caption();
const char* link_address();

}  // namespace zr::ui
