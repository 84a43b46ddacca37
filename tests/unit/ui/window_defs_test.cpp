// The window tables: every identity found, the link built from the values start-up hands down.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/program.h"
#include "platform/toolkit.h"
#include "ui/window_defs.h"

namespace zr::ui {
namespace {

const Link kLink{.province = "浙江",
                 .city = "杭州",
                 .studio = "某工作室",
                 .web_host = "www.maker.example",
                 .page_host = "pages.maker.example:8080"};

TEST(WindowDefs, NoticeWindowComesFirstAndEveryIdentityIsUnique) {
    const auto windows = window_definitions(kLink);
    ASSERT_EQ(windows.size(), 2u);
    EXPECT_EQ(windows[0].id, kNoticeWindow);
    EXPECT_EQ(windows[1].id, kUpdateWindow);
    std::set<int> ids;
    size_t controls = 0;
    for (const auto& w : windows) {
        ids.insert(w.id);
        for (const auto& c : w.controls) {
            ids.insert(c.id);
            ++controls;
        }
    }
    EXPECT_EQ(ids.size(), windows.size() + controls);
}

TEST(WindowDefs, HandlersAreBoundToTheFourEventsOnly) {
    const auto windows = window_definitions(kLink);
    EXPECT_NE(windows[0].on_created, nullptr);
    EXPECT_NE(windows[1].on_created, nullptr);
    for (const auto& w : windows) {
        for (const auto& c : w.controls) {
            EXPECT_EQ(c.on_tick != nullptr, c.kind == toolkit::ControlKind::kTimer) << c.name;
            // Timers and the ZIP control have no visible form.
            const bool invisible =
                c.kind == toolkit::ControlKind::kTimer || c.kind == toolkit::ControlKind::kZip;
            EXPECT_EQ(c.shown, !invisible) << c.name;
        }
    }
}

TEST(WindowDefs, TheLinksCaptionAndAddressAreMadeFromTheValues) {
    platform::initialize_platform(window_definitions(kLink));
    const toolkit::ControlDef* link = toolkit::find_control_def(kNoticeLink1);
    ASSERT_NE(link, nullptr);
    EXPECT_STREQ(link->caption, "浙江 - 杭州 某工作室 （www.maker.example）官网下载");
    EXPECT_STREQ(link->web_address, "http://pages.maker.example:8080/content-12.html");
    // Everything else of the link is the table's.
    EXPECT_EQ(link->rect, (toolkit::Rect{8, 152, 400, 32}));
    EXPECT_EQ(link->visited_colour, (toolkit::Rgb{128, 0, 0}));
}

}  // namespace
}  // namespace zr::ui
