// The installation's thread as the end-of-task handler starts it. Its end (the start closed, the
// wait) is in the start-up tests, each in a process of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "../../failing_allocations.h"
#include "state/installation_thread.h"
#include "state/update_state.h"

namespace zr::state {
namespace {

// What the test's installation saw; while hold is set it waits before it returns.
struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    int runs = 0;
    std::optional<Package> package;
    std::thread::id thread;
    bool hold = false;
    bool fail = false;  // throws instead
} seen;

void installation(const Package& package) {
    std::unique_lock lock(seen.mutex);
    ++seen.runs;
    seen.package = package;
    seen.thread = std::this_thread::get_id();
    seen.changed.notify_all();
    seen.changed.wait(lock, [] { return !seen.hold; });
    if (seen.fail) {
        throw std::runtime_error("the test's installation failed");
    }
}

bool start(const Package& package) {
    InstallationStart s;
    return s && s.start(package);
}

// True once no installation runs, within 10 s.
bool over() {
    for (int i = 0; i < 2000 && bytes_being_installed(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return !bytes_being_installed();
}

class InstallationThread : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(over());
        create_update_state();  // which opens the start
        set_installation(installation);
        std::lock_guard lock(seen.mutex);
        seen.runs = 0;
        seen.package.reset();
        seen.hold = false;
        seen.fail = false;
    }
    void TearDown() override {
        ASSERT_TRUE(over());
        exit_hook();
    }
};

TEST_F(InstallationThread, RunsOnAThreadOfItsOwnOneAtATime) {
    {
        std::lock_guard lock(seen.mutex);
        seen.hold = true;
    }
    ASSERT_TRUE(start({"zrvideo.zip", 4321, false}));
    {
        std::unique_lock lock(seen.mutex);
        ASSERT_TRUE(
            seen.changed.wait_for(lock, std::chrono::seconds(10), [] { return seen.runs == 1; }));
        EXPECT_NE(seen.thread, std::this_thread::get_id());
        ASSERT_TRUE(seen.package);
        EXPECT_EQ(seen.package->name, "zrvideo.zip");
        EXPECT_EQ(seen.package->bytes, 4321);
        EXPECT_FALSE(seen.package->start_application);
    }
    // While it runs: its package's bytes for the bar, and no second start.
    EXPECT_EQ(bytes_being_installed(), 4321);
    {
        InstallationStart second;
        EXPECT_FALSE(second);
        EXPECT_FALSE(second.start({"zrvideo.zip", 1, true}));
    }
    {
        std::lock_guard lock(seen.mutex);
        seen.hold = false;
        seen.changed.notify_all();
    }
    ASSERT_TRUE(over());
    // Over: the next one may start.
    EXPECT_TRUE(start({"zrvideo.zip", 99, true}));
    ASSERT_TRUE(over());
    std::lock_guard lock(seen.mutex);
    EXPECT_EQ(seen.runs, 2);
    EXPECT_EQ(seen.package->bytes, 99);
}

TEST_F(InstallationThread, AFailureInsideStaysOnItsThread) {
    {
        std::lock_guard lock(seen.mutex);
        seen.fail = true;
    }
    ASSERT_TRUE(start({"zrvideo.zip", 10, true}));
    ASSERT_TRUE(over());
    EXPECT_TRUE(start({"zrvideo.zip", 10, true})) << "the thread's end was not recorded";
    ASSERT_TRUE(over());
    std::lock_guard lock(seen.mutex);
    EXPECT_EQ(seen.runs, 2);
}

// An installation that fails once memory has run out: the failure's line, which needs memory, is
// left out, and the thread's end is still recorded.
TEST_F(InstallationThread, AFailureWithoutMemoryForItsLineStillEnds) {
    if (!test::kAllocationsCanFail) {
        GTEST_SKIP() << "no failing allocations in this build";
    }
    set_installation([](const Package&) {
        const std::runtime_error failure("the test's installation failed");
        test::allocations_fail = true;  // on the installation's thread alone
        throw failure;
    });
    ASSERT_TRUE(start({"zrvideo.zip", 10, true}));
    ASSERT_TRUE(over());
    set_installation(installation);
    EXPECT_TRUE(start({"zrvideo.zip", 10, true})) << "the thread's end was not recorded";
    ASSERT_TRUE(over());
}

// Before start-up has named the installation and made the update state, and after the exit hook.
TEST_F(InstallationThread, NothingStartsWithoutTheUpdateStateOrAnInstallationNamed) {
    set_installation(nullptr);
    EXPECT_FALSE(start({"zrvideo.zip", 10, true}));
    set_installation(installation);
    exit_hook();
    EXPECT_FALSE(start({"zrvideo.zip", 10, true}));
    create_update_state();
    EXPECT_FALSE(bytes_being_installed());
    std::lock_guard lock(seen.mutex);
    EXPECT_EQ(seen.runs, 0);
}

}  // namespace
}  // namespace zr::state
