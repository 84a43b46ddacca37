#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cstdint>
#include <memory>
#include <thread>

#include "state/update_state.h"

namespace zr::state {
namespace {

using download::TaskParam;

class UpdateState : public ::testing::Test {
  protected:
    void SetUp() override { create_update_state(); }
    void TearDown() override { exit_hook(); }
};

TEST_F(UpdateState, TaskRecordStartsWithEveryDefault) {
    const TaskParam& p = task_record();
    EXPECT_EQ(p.flags, 1);
    EXPECT_EQ(p.url, "");
    EXPECT_EQ(p.localPath, "");
    EXPECT_EQ(p.ftpUser, "anonymous");
    EXPECT_EQ(p.ftpPassword.size(), 17u);
    EXPECT_NE(p.ftpPassword.find('@'), std::string::npos);
    EXPECT_EQ(p.connectionCount, 1);
    EXPECT_EQ(p.speedLimit, 0);
    EXPECT_EQ(p.connectTimeout, 20000);
    EXPECT_EQ(p.sendTimeout, 20000);
    EXPECT_EQ(p.receiveTimeout, 20000);
    EXPECT_EQ(p.stopWait, 1000);
    EXPECT_EQ(p.receiveChunk, 20480);
    EXPECT_EQ(p.sendChunk, 1024);
    EXPECT_EQ(p.messageHandler, nullptr);
    EXPECT_EQ(p.eventHandler, nullptr);
    EXPECT_EQ(p.uploadName, "");
    EXPECT_EQ(p.ftpTransferType, 1);
    EXPECT_EQ(p.binaryExtensions, ".exe|.rar|.zip|.gif|.jpg|.mp3|.rm");
    // Absent, which is not the same as empty: an empty referer sends an empty value.
    EXPECT_FALSE(p.proxy.has_value());
    EXPECT_FALSE(p.referer.has_value());
}

TEST_F(UpdateState, ANewRecordAfterTheExitHookHasTheDefaultsAgain) {
    task_record().url = "http://x/soft/zrvideo.zip";
    task_record().referer = "";
    exit_hook();
    create_update_state();
    EXPECT_EQ(task_record().url, "");
    EXPECT_FALSE(task_record().referer.has_value());
}

TEST_F(UpdateState, PackageNameIsEmptyUntilSetAndRefersToTheConstant) {
    set_package_name("");
    EXPECT_STREQ(package_name(), "");
    static constexpr char kName[] = "zrvideo.zip";
    set_package_name(kName);
    EXPECT_EQ(package_name(), kName);
    set_package_name("");
}

TEST_F(UpdateState, ExitHookReleasesTheDownloadObjectOnceNothingRefersToIt) {
    std::weak_ptr<download::detail::Slot> slot = download_object().slot();
    ASSERT_FALSE(slot.expired());
    exit_hook();
    EXPECT_TRUE(slot.expired());
    create_update_state();
}

TEST(PackageSize, StartsAtZeroAndIsNeverSeenHalfWritten) {
    EXPECT_EQ(package_size(), 0.0);
    // Two values that differ in both 32-bit halves: a torn read gives a third value.
    const double a = std::bit_cast<double>(std::uint64_t{0x4000000000000001});
    const double b = std::bit_cast<double>(std::uint64_t{0x41F0000100000000});
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; i < 200000; ++i) {
            set_package_size((i & 1) != 0 ? a : b);
        }
        stop = true;
    });
    long torn = 0;
    while (!stop) {
        const double v = package_size();
        if (v != a && v != b && v != 0.0) {
            ++torn;
        }
    }
    writer.join();
    EXPECT_EQ(torn, 0);
    set_package_size(0.0);
}

}  // namespace
}  // namespace zr::state
