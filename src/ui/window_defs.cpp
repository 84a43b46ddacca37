#include "ui/window_defs.h"

#include <algorithm>
#include <array>
#include <iterator>

#include "ui/handlers.h"

namespace zr::ui {
namespace {

using toolkit::ControlDef;
using toolkit::ControlKind;
using toolkit::Rgb;
using toolkit::WindowDef;

constexpr Rgb kBlack{0, 0, 0};

constexpr ControlDef kNoticeControls[] = {
    {.id = kNoticeLabel2,
     .kind = ControlKind::kLabel,
     .name = "标签2",
     .rect = {8, 104, 416, 32},
     .shown = true,
     .caption = "如果连接服务器失败或自动更新失败，请点击以下的方式下载：",
     .font_height = -14,
     .text_colour = kBlack},
    {.id = kNoticeLink1,
     .kind = ControlKind::kHyperlink,
     .name = "超级链接框1",
     .rect = {8, 152, 400, 32},
     .shown = true,
     // caption and web_address: the build's, filled in by window_definitions()
     .text_colour = {0, 0, 255},
     .hover_colour = {51, 153, 255},
     .visited_colour = {128, 0, 0}},
    {.id = kNoticeLabel1,
     .kind = ControlKind::kLabel,
     .name = "标签1",
     .rect = {8, 16, 416, 56},
     .shown = true,
     .caption = "正在连接服务器中，请稍等……",
     .font_height = -19,
     .text_colour = kBlack},
    {.id = kNoticeTimer1,
     .kind = ControlKind::kTimer,
     .name = "时钟1",
     .rect = {360, 24, 64, 40},
     .period_ms = 0,
     .on_tick = on_notice_tick},
};

constexpr ControlDef kUpdateControls[] = {
    {.id = kUpdateZip1, .kind = ControlKind::kZip, .name = "ZIP压缩1", .rect = {248, 16, 26, 26}},
    {.id = kUpdateTimer,
     .kind = ControlKind::kTimer,
     .name = "时钟",
     .rect = {288, 16, 26, 26},
     .period_ms = 1000,
     .on_tick = on_update_tick},
    {.id = kUpdateProgressBar1,
     .kind = ControlKind::kProgressBar,
     .name = "进度条1",
     .rect = {8, 8, 312, 16},
     .shown = true},
};

constexpr WindowDef kWindows[] = {
    {.id = kNoticeWindow,
     .title = "《Zelvar视频助手》升级程序",
     .width = 447,
     .height = 222,
     .on_created = on_notice_created,
     .controls = kNoticeControls},
    {.id = kUpdateWindow,
     .title = "《Zelvar视频助手》正在更新中....",
     .width = 333,
     .height = 64,
     .on_created = on_update_created,
     .controls = kUpdateControls},
};

// The notice window's controls with the link filled in, and the tables that refer to them. UI
// thread.
std::string caption_text;
std::string address_text;
std::array<ControlDef, std::size(kNoticeControls)> notice_controls;
std::array<WindowDef, std::size(kWindows)> windows;

}  // namespace

std::span<const WindowDef> window_definitions(const Link& link) {
    caption_text = link.province + " - " + link.city + " " + link.studio + " （" + link.web_host +
                   "）官网下载";
    address_text = "http://" + link.page_host + "/content-12.html";
    std::ranges::copy(kNoticeControls, notice_controls.begin());
    for (ControlDef& c : notice_controls) {
        if (c.id == kNoticeLink1) {
            c.caption = caption_text.c_str();
            c.web_address = address_text.c_str();
        }
    }
    std::ranges::copy(kWindows, windows.begin());
    for (WindowDef& w : windows) {
        if (w.id == kNoticeWindow) {
            w.controls = notice_controls;
        }
    }
    return windows;
}

}  // namespace zr::ui
