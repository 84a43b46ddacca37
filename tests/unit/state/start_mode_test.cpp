// What start-up leaves in the state for the windows and the installation: the start mode, and
// whether the download may start.
#include "state/start_mode.h"

#include <gtest/gtest.h>

#include "state/update_state.h"

namespace zr::state {
namespace {

TEST(StartMode, TheUsualStartUntilStartUpSaysOtherwise) {
    EXPECT_EQ(start_mode(), StartMode::kUpdate);
    EXPECT_FALSE(application_start_left_to_parent());
}

TEST(StartMode, OnlyTheElevatedHelperLeavesTheApplicationsStartToItsParent) {
    struct Case {
        StartMode mode;
        bool left_to_parent;
    };
    for (const Case c : {Case{StartMode::kUpdate, false}, Case{StartMode::kElevatedHelper, true},
                         Case{StartMode::kRepair, false}}) {
        set_start_mode(c.mode);
        EXPECT_EQ(start_mode(), c.mode);
        EXPECT_EQ(application_start_left_to_parent(), c.left_to_parent) << static_cast<int>(c.mode);
    }
    set_start_mode(StartMode::kUpdate);
}

TEST(DownloadAllowed, UntilStartUpFindsThatTheRunDirectoryCantTakeThePackage) {
    EXPECT_TRUE(download_allowed());
    set_download_allowed(false);
    EXPECT_FALSE(download_allowed());
    set_download_allowed(true);
    EXPECT_TRUE(download_allowed());
}

}  // namespace
}  // namespace zr::state
