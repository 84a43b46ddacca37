// The identities of the two windows and their controls. The layouts themselves are constant
// tables (window_defs.cpp) that the toolkit realises; handlers hold no geometry.
#pragma once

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

}  // namespace zr::ui
