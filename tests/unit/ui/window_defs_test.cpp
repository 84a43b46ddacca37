// The window tables: every identity found, the link built from the build-time settings.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/program.h"
#include "platform/toolkit.h"
#include "ui/window_defs.h"
#include "zr_settings.h"

namespace zr::ui {
namespace {

TEST(WindowDefs, NoticeWindowComesFirstAndEveryIdentityIsUnique) {
    const auto windows = window_definitions();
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
    const auto windows = window_definitions();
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

TEST(WindowDefs, LinkCaptionAndAddressComeFromTheSettings) {
    const std::string caption = std::string(settings::kMakerProvince) + " - " +
                                settings::kMakerCity + " " + settings::kMakerStudio + " （" +
                                settings::kMakerWebHost + "）官网下载";
    EXPECT_EQ(link_caption(), caption);
    EXPECT_EQ(link_address(),
              std::string("http://") + settings::kDownloadPageHost + "/content-12.html");
    platform::initialize_platform(window_definitions());
    const toolkit::ControlDef* link = toolkit::find_control_def(kNoticeLink1);
    ASSERT_NE(link, nullptr);
    EXPECT_STREQ(link->caption, link_caption());
    EXPECT_STREQ(link->web_address, link_address());
}

}  // namespace
}  // namespace zr::ui
