#include "ui/update_window.h"

#ifdef _WIN32
#include <windows.h>
#endif

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../../failing_allocations.h"
#include "doubles.h"
#include "download/download.h"
#include "download/task_param.h"
#include "platform/paths.h"
#include "platform/program.h"
#include "platform/run_log.h"
#include "platform/toolkit.h"
#include "state/installation_thread.h"
#include "state/start_mode.h"
#include "state/update_state.h"
#include "ui/window_defs.h"

namespace fs = std::filesystem;

namespace {

// The download service that the handlers call (doubles.h).
zr::test::DownloadDouble& service = zr::test::download_double();

std::atomic<int> kept_package_reads{0};
const zr::ui::PackageSource kSource{"https://updates.maker.example:8443/soft/zrvideo.zip",
                                    "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", [] {
                                        ++kept_package_reads;
                                        return std::unique_ptr<zr::download::DeltaSource>();
                                    }};

// The installation as this test names it to the installation thread: it keeps what it was given
// and, while told to hold, waits before it returns, as the product's waits for its end.
struct Installation {
    std::mutex mutex;
    std::condition_variable changed;
    int installs = 0;                           // guarded by mutex, as are the next two
    std::optional<zr::state::Package> package;  // the last one it was given
    bool hold = false;

    void reset() {
        std::lock_guard lock(mutex);
        installs = 0;
        package.reset();
        hold = false;
    }
    void release() {
        std::lock_guard lock(mutex);
        hold = false;
        changed.notify_all();
    }
    int count() {
        std::lock_guard lock(mutex);
        return installs;
    }
} installation;

void record_installation(const zr::state::Package& package) {
    std::unique_lock lock(installation.mutex);
    ++installation.installs;
    installation.package = package;
    installation.changed.notify_all();
    installation.changed.wait(lock, [] { return !installation.hold; });
}

// The installation thread has ended (or never started): true when it did so within 10 s.
bool installation_over() {
    for (int i = 0; i < 2000 && zr::state::bytes_being_installed(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return !zr::state::bytes_being_installed();
}

std::string package_path() {
    return zr::platform::run_directory() + zr::platform::kSeparator + "zrvideo.zip";
}

using zr::download::TaskParam;
using zr::ui::on_download_event;

class Environment : public ::testing::Environment {
  public:
    void SetUp() override {
        zr::platform::initialize_platform(zr::ui::window_definitions({}));
        zr::ui::set_package_source(kSource);
        zr::state::create_update_state();
        zr::state::set_installation(record_installation);
    }
};
const auto* const environment = ::testing::AddGlobalTestEnvironment(new Environment);

class UpdateWindow : public ::testing::Test {
  protected:
    void SetUp() override {
        zr::toolkit::close_window(zr::ui::kUpdateWindow);
        zr::state::task_record() = TaskParam{};
        zr::state::set_package_size(0.0);
        zr::state::set_start_mode(zr::state::StartMode::kUpdate);
        service.reset();
        ASSERT_TRUE(installation_over());
        installation.reset();
    }
    void TearDown() override {
        zr::toolkit::close_window(zr::ui::kUpdateWindow);
        fs::remove(package_path());
    }

    // The task is added inside the creation handler, before the window is back: the service
    // asks the user's proxy for itself.
    static void open_update_window() {
        ASSERT_TRUE(zr::toolkit::load_window(zr::ui::kUpdateWindow));
    }
    static int tick() {
        zr::toolkit::fire_timer(zr::ui::kUpdateTimer);
        return zr::toolkit::progress_position(zr::ui::kUpdateProgressBar1);
    }
    static std::int32_t event(std::int32_t code, std::int32_t first = 0) {
        return on_download_event(code, 0x1234, first, 0, 0x5678);
    }
};

TEST(ProgressPosition, RoundsHalvesUpAndShowsNothingBeforeTheSize) {
    struct Case {
        std::int32_t bytes;
        double size;
        int position;
    };
    constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
    const Case cases[] = {
        {0, 0.0, 0},          {500, 0.0, 0},
        {kMax, 0.0, 0},  // no size event yet
        {0, 1000.0, 0},       {4, 1000.0, 0},
        {5, 1000.0, 1},       {6, 1000.0, 1},
        {994, 1000.0, 99},    {995, 1000.0, 100},
        {999, 1000.0, 100},   {1000, 1000.0, 100},
        {1, 200.0, 1},        {1, 8.0, 13},
        {1, 3.0, 33},         {2, 3.0, 67},
        {1500, 1000.0, 150},  // the bar shows it full
        {kMax, kMax, 100},    {kMax - 1, kMax, 100},
        {kMax / 2, kMax, 50}, {kMax, 1.0, 32767},  // far beyond the size: the most the bar stores
        {10, -1.0, 0},        {10, std::numeric_limits<double>::quiet_NaN(), 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(zr::ui::progress_position(c.bytes, c.size), c.position)
            << c.bytes << " of " << c.size;
    }
}

TEST(PackageComplete, NeedsTheSizeAndNoFewerBytes) {
    struct Case {
        double size;
        std::int32_t bytes;
        bool complete;
    };
    const Case cases[] = {
        {0.0, 0, false},      {0.0, 100, false},    {-1.0, 0, false},     {1000.0, 0, false},
        {1000.0, 999, false}, {1000.0, 1000, true}, {1000.0, 1001, true}, {1.0, 1, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(zr::ui::package_complete(c.size, c.bytes), c.complete)
            << c.bytes << " of " << c.size;
    }
}

TEST_F(UpdateWindow, CreationDeletesTheStalePackageThenStartsTheDownloadWithItsSettings) {
    { std::ofstream(package_path()) << "from an earlier run"; }
    ASSERT_TRUE(fs::exists(package_path()));

    open_update_window();

    EXPECT_STREQ(zr::state::package_name(), "zrvideo.zip");
    EXPECT_EQ(zr::state::package_name(), zr::ui::kPackageName) << "refers to the constant";
    EXPECT_FALSE(fs::exists(package_path()));
    std::lock_guard lock(service.mutex);
    ASSERT_EQ(service.add_calls, 1);
    EXPECT_FALSE(service.package_present_at_add);
    ASSERT_TRUE(service.added.has_value());
    const TaskParam& p = *service.added;
    EXPECT_EQ(p.flags, 4096);
    EXPECT_EQ(p.url, kSource.url);
    EXPECT_EQ(p.tlsPins, kSource.tls_pins);
    EXPECT_EQ(p.stopWait, 1000);
    EXPECT_EQ(p.connectionCount, 1);
    EXPECT_EQ(p.localPath, package_path());
    EXPECT_EQ(p.connectTimeout, 5000);
    EXPECT_EQ(p.sendTimeout, 5000);
    EXPECT_EQ(p.receiveTimeout, 10000);
    EXPECT_EQ(p.receiveChunk, 10240);
    EXPECT_EQ(p.eventHandler, &on_download_event);
    // The kept package's reader, as start-up gave it, for the download to call.
    ASSERT_TRUE(p.keptPackage);
    const int reads = kept_package_reads.load();
    EXPECT_EQ(p.keptPackage(), nullptr);
    EXPECT_EQ(kept_package_reads.load(), reads + 1);

    // Every other member keeps its default.
    const TaskParam d;
    EXPECT_EQ(p.ftpUser, d.ftpUser);
    EXPECT_EQ(p.ftpPassword, d.ftpPassword);
    EXPECT_EQ(p.speedLimit, d.speedLimit);
    EXPECT_EQ(p.sendChunk, d.sendChunk);
    EXPECT_EQ(p.messageHandler, nullptr);
    EXPECT_EQ(p.uploadName, d.uploadName);
    EXPECT_EQ(p.ftpTransferType, d.ftpTransferType);
    EXPECT_EQ(p.binaryExtensions, d.binaryExtensions);
    EXPECT_FALSE(p.proxy.has_value());
    EXPECT_TRUE(p.systemProxy) << "each request's proxy from the user's proxy configuration";
    EXPECT_FALSE(p.referer.has_value());

    // The task record keeps what was written; the exit hook releases it later.
    EXPECT_EQ(zr::state::task_record().url, p.url);
    EXPECT_EQ(zr::state::task_record().localPath, p.localPath);
}

TEST_F(UpdateWindow, CreationWithoutAStalePackageStartsTheSameDownload) {
    ASSERT_FALSE(fs::exists(package_path()));
    open_update_window();
    std::lock_guard lock(service.mutex);
    EXPECT_EQ(service.add_calls, 1);
    ASSERT_TRUE(service.added.has_value());
    EXPECT_EQ(service.added->localPath, package_path());
}

TEST_F(UpdateWindow, TickShowsZeroUntilTheSizeThenThePercentage) {
    open_update_window();
    EXPECT_EQ(tick(), 0);
    service.bytes = 500;
    EXPECT_EQ(tick(), 0) << "bytes before the size event show nothing";

    EXPECT_EQ(event(zr::download::kEventSize, 1000), 0);
    EXPECT_EQ(zr::state::package_size(), 1000.0);
    for (auto [bytes, position] : {std::pair{4, 0}, {5, 1}, {500, 50}, {995, 100}, {1000, 100}}) {
        service.bytes = bytes;
        EXPECT_EQ(tick(), position) << bytes;
    }

    // Once the service has let the task go, bytes done is 0 and so is the bar.
    zr::download::tear_down(zr::state::download_object());
    EXPECT_EQ(tick(), 0);
}

TEST_F(UpdateWindow, SizeEventStoresTheFirstValueAsAWhole) {
    for (std::int32_t size : {1, 1000, 123456789, std::numeric_limits<std::int32_t>::max()}) {
        EXPECT_EQ(event(zr::download::kEventSize, size), 0);
        EXPECT_EQ(zr::state::package_size(), static_cast<double>(size));
    }
}

// The service's thread must see no exception: without memory for its line, the size event leaves
// the line out and still stores the size.
TEST_F(UpdateWindow, WithoutMemoryTheSizeEventLeavesItsLineOut) {
    if (!zr::test::kAllocationsCanFail) {
        GTEST_SKIP() << "no failing allocations in this build";
    }
    zr::test::allocations_fail = true;
    const std::int32_t answer = event(zr::download::kEventSize, 4242);
    zr::test::allocations_fail = false;
    EXPECT_EQ(answer, 0);
    EXPECT_EQ(zr::state::package_size(), 4242.0);
}

TEST_F(UpdateWindow, OtherEventsChangeNothingAndGiveZero) {
    open_update_window();
    event(zr::download::kEventSize, 777);
    service.bytes = 777;
    for (std::int32_t code : {5, 6, 7, 8, 9, 16, 18, 2, 17, 0, 1, 10, -1, 99}) {
        EXPECT_EQ(on_download_event(code, 1, 555, 666, 2), 0) << code;
        EXPECT_EQ(zr::state::package_size(), 777.0) << code;
    }
    EXPECT_FALSE(zr::state::bytes_being_installed());
    EXPECT_EQ(installation.count(), 0);
}

TEST_F(UpdateWindow, EndOfTaskInstallsOnlyAWholePackage) {
    struct Case {
        const char* what;
        std::optional<std::int32_t> size;  // the size event, if it came
        std::int32_t bytes;
        bool installs;
    };
    const Case cases[] = {
        {"404: no size event, nothing received", std::nullopt, 0, false},
        {"no size event but bytes counted", std::nullopt, 512, false},
        {"transfer broke off", 1000, 999, false},
        {"nothing after the size", 1000, 0, false},
        {"whole package", 1000, 1000, true},
        {"more counted than announced", 1000, 1200, true},
        {"one byte", 1, 1, true},
    };
    for (const Case& c : cases) {
        SetUp();
        open_update_window();
        if (c.size) {
            event(zr::download::kEventSize, *c.size);
        }
        service.bytes = c.bytes;
        // The end-of-task event's first value carries no verdict; the handler counts for itself.
        EXPECT_EQ(event(zr::download::kEventEndOfTask, c.size.value_or(0)), 0) << c.what;
        ASSERT_TRUE(installation_over()) << c.what;
        EXPECT_EQ(installation.count(), c.installs ? 1 : 0) << c.what;
        if (c.installs) {
            std::lock_guard lock(installation.mutex);
            ASSERT_TRUE(installation.package) << c.what;
            EXPECT_EQ(installation.package->name, "zrvideo.zip") << c.what;
            EXPECT_EQ(installation.package->bytes, c.bytes)
                << "counted while the task still exists: " << c.what;
            EXPECT_TRUE(installation.package->start_application) << c.what;
        }
        TearDown();
    }
}

// The elevated helper installs as always but leaves the application's start to the instance that
// waits for it, so that the application never runs elevated.
TEST_F(UpdateWindow, TheElevatedHelperInstallsWithoutStartingTheApplication) {
    zr::state::set_start_mode(zr::state::StartMode::kElevatedHelper);
    open_update_window();
    event(zr::download::kEventSize, 1000);
    service.bytes = 1000;
    EXPECT_EQ(event(zr::download::kEventEndOfTask, 1000), 0);
    ASSERT_TRUE(installation_over());
    EXPECT_EQ(installation.count(), 1);
    std::lock_guard lock(installation.mutex);
    ASSERT_TRUE(installation.package);
    EXPECT_EQ(installation.package->name, "zrvideo.zip");
    EXPECT_FALSE(installation.package->start_application);
}

// The installation opens the file that the download wrote: beside a stale package that could not
// be deleted that is the renamed one, never the stale one; and never a file outside the run
// directory.
TEST_F(UpdateWindow, TheInstallationGetsTheFileThatTheDownloadWrote) {
    const std::string run = zr::platform::run_directory();
    const std::string in_run = run + zr::platform::kSeparator;
    struct Case {
        const char* what;
        std::optional<std::string> target;  // as the service reports it
        const char* installed;              // nullptr: nothing is installed
    };
    const Case cases[] = {
        {"its own name", in_run + "zrvideo.zip", "zrvideo.zip"},
        {"renamed beside a stale one", in_run + "zrvideo(1).zip", "zrvideo(1).zip"},
        {"renamed further on", in_run + "zrvideo(12).zip", "zrvideo(12).zip"},
        {"no target to be had", std::nullopt, nullptr},
        {"in a folder below", in_run + "sub" + zr::platform::kSeparator + "zrvideo.zip", nullptr},
        {"in a folder below, the other slash", in_run + "sub/zrvideo.zip", nullptr},
        {"in a folder beside", run + "x" + zr::platform::kSeparator + "zrvideo.zip", nullptr},
        {"the run directory itself", in_run, nullptr},
    };
    for (const Case& c : cases) {
        SetUp();
        open_update_window();
        event(zr::download::kEventSize, 1000);
        service.bytes = 1000;
        {
            std::lock_guard lock(service.mutex);
            service.target = c.target;
        }
        EXPECT_EQ(event(zr::download::kEventEndOfTask, 1000), 0) << c.what;
        ASSERT_TRUE(installation_over()) << c.what;
        EXPECT_EQ(installation.count(), c.installed ? 1 : 0) << c.what;
        if (c.installed) {
            std::lock_guard lock(installation.mutex);
            ASSERT_TRUE(installation.package) << c.what;
            EXPECT_EQ(installation.package->name, c.installed) << c.what;
        }
        TearDown();
    }
}

// A stale package that can't be deleted stays as it is, the task still asks for zrvideo.zip (the
// service renames), and the run log names what was left.
TEST_F(UpdateWindow, AStalePackageThatCannotBeDeletedIsLeftAloneAndLogged) {
    const fs::path stale(package_path());
    const fs::path log_dir = fs::path(zr::platform::run_directory()) / "stale-log";
    fs::remove_all(log_dir);
    fs::create_directories(log_dir);
#ifdef _WIN32
    { std::ofstream(stale) << "from an earlier run"; }
    ASSERT_TRUE(::SetFileAttributesW(stale.wstring().c_str(), FILE_ATTRIBUTE_READONLY));
#else
    // A folder: what a POSIX system can't delete as a file, as Windows can't a read-only one.
    fs::create_directories(stale);
#endif
    ASSERT_FALSE(zr::runlog::open(log_dir.string(), "").empty());
    open_update_window();
    zr::runlog::close();

    EXPECT_TRUE(fs::exists(stale));
#ifdef _WIN32
    std::ifstream in(stale);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "from an earlier run");
    in.close();
    ::SetFileAttributesW(stale.wstring().c_str(), FILE_ATTRIBUTE_NORMAL);
#endif
    {
        std::lock_guard lock(service.mutex);
        ASSERT_TRUE(service.added.has_value());
        EXPECT_EQ(service.added->localPath, package_path());
    }
    std::ifstream log(log_dir / zr::runlog::kFileName);
    const std::string text(std::istreambuf_iterator<char>(log), {});
    EXPECT_NE(text.find(package_path() + " of an earlier run could not be deleted: "),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("; it is left alone"), std::string::npos) << text;
    log.close();
    fs::remove(stale);
    fs::remove_all(log_dir);
}

TEST_F(UpdateWindow, EndOfTaskAfterTheServiceLetTheTaskGoInstallsNothing) {
    open_update_window();
    event(zr::download::kEventSize, 1000);
    service.bytes = 1000;
    zr::download::tear_down(zr::state::download_object());
    EXPECT_EQ(event(zr::download::kEventEndOfTask, 1000), 0);
    ASSERT_TRUE(installation_over());
    EXPECT_EQ(installation.count(), 0);
}

TEST_F(UpdateWindow, EndOfTaskStillInstallsAfterTheWindowWasClosed) {
    open_update_window();
    event(zr::download::kEventSize, 2048);
    zr::toolkit::close_window(zr::ui::kUpdateWindow);
    service.bytes = 2048;
    EXPECT_EQ(event(zr::download::kEventEndOfTask, 2048), 0);
    ASSERT_TRUE(installation_over());
    EXPECT_EQ(installation.count(), 1);
}

// The installation runs on its own thread: the end-of-task handler returns at once, the service
// lets the task go, and the bar goes on showing the package received while the installation
// runs. An end-of-task event meanwhile starts no second one.
TEST_F(UpdateWindow, TheEndOfTaskHandlerReturnsWhileTheInstallationRunsAndTheBarStaysFull) {
    open_update_window();
    event(zr::download::kEventSize, 1000);
    service.bytes = 1000;
    {
        std::lock_guard lock(installation.mutex);
        installation.hold = true;
    }
    // On a worker, as the service calls it; a handler that ran the installation would not return.
    std::atomic<bool> returned{false};
    std::thread worker([&] {
        on_download_event(zr::download::kEventEndOfTask, 0, 1000, 0, 0x5678);
        returned = true;
    });
    for (int i = 0; i < 1000 && !returned; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(returned) << "the handler waits for the installation";
    {
        std::unique_lock lock(installation.mutex);
        EXPECT_TRUE(installation.changed.wait_for(lock, std::chrono::seconds(10),
                                                  [] { return installation.installs == 1; }));
    }
    EXPECT_EQ(zr::state::bytes_being_installed(), 1000);
    // The task is gone once its end-of-task event has returned.
    zr::download::tear_down(zr::state::download_object());
    EXPECT_EQ(tick(), 100);
    EXPECT_EQ(event(zr::download::kEventEndOfTask, 1000), 0);
    installation.release();
    worker.join();
    ASSERT_TRUE(installation_over());
    EXPECT_EQ(installation.count(), 1);
    EXPECT_EQ(tick(), 0) << "no task and no installation: nothing to show";
}

// The size is written on the worker thread and read by the tick: never half of a value.
TEST_F(UpdateWindow, TheTickNeverSeesHalfASize) {
    constexpr std::int32_t kSmall = 3;
    constexpr std::int32_t kLarge = 0x7fff'fff0;
    std::atomic<bool> stop{false};
    std::thread worker([&] {
        for (int i = 0; !stop; ++i) {
            on_download_event(zr::download::kEventSize, 1, (i & 1) ? kLarge : kSmall, 0, 1);
        }
    });
    for (int i = 0; i < 200000; ++i) {
        const double seen = zr::state::package_size();
        ASSERT_TRUE(seen == 0.0 || seen == kSmall || seen == kLarge) << seen;
    }
    stop = true;
    worker.join();
}

}  // namespace
