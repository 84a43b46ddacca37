// platform::File and platform::LogFile own their handle: it is closed once, when the owner is
// destroyed, assigned over or closed, and a moved-from or empty owner holds none.
#ifdef _WIN32
#include <windows.h>
#else
#include <dirent.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include "../../status_assert.h"
#include "platform/files.h"
#include "platform/log_file.h"

namespace zr {
namespace {

namespace fs = std::filesystem;

// This process holds the file open: on Win32 an open that shares nothing is refused, whatever
// the holder shares; on POSIX one of its descriptors leads to the file.
bool held(const fs::path& file) {
#ifdef _WIN32
    HANDLE h = ::CreateFileW(file.wstring().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        ::CloseHandle(h);
        return false;
    }
    return ::GetLastError() == ERROR_SHARING_VIOLATION;
#else
    bool found = false;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (const dirent* e = ::readdir(d)) {
            std::error_code ec;
            const fs::path target = fs::read_symlink(fs::path("/proc/self/fd") / e->d_name, ec);
            found = found || (!ec && target == fs::canonical(file));
        }
        ::closedir(d);
    }
    return found;
#endif
}

class FileOwner : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / "zr-file-owner";
        fs::remove_all(dir);
        fs::create_directories(dir);
        for (const char* name : {"a", "b", "log", "log2"}) {
            std::ofstream(dir / name) << name;
        }
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string path(const char* name) const { return (dir / name).string(); }
    fs::path dir;
};

TEST_F(FileOwner, EachOpenFileIsClosedOnceWhateverBecomesOfItsOwner) {
    const fs::path a_path = dir / "a";
    const fs::path b_path = dir / "b";
    ASSERT_FALSE(held(a_path));
    {
        platform::File a;
        ASSERT_TRUE(is_ok(platform::File::open_read(path("a"), a)));
        EXPECT_TRUE(held(a_path));

        platform::File moved(std::move(a));  // the one handle, now in `moved`
        EXPECT_TRUE(held(a_path));
        std::uint8_t byte = 0;
        ASSERT_TRUE(is_ok(moved.read_at(0, {&byte, 1})));
        EXPECT_EQ(byte, 'a');
        EXPECT_FALSE(a.read_at(0, {&byte, 1}).ok()) << "a moved-from File holds no handle";

        platform::File b;
        ASSERT_TRUE(is_ok(platform::File::open_read(path("b"), b)));
        moved = std::move(b);  // a's handle closes, b's moves
        EXPECT_FALSE(held(a_path));
        EXPECT_TRUE(held(b_path));
        ASSERT_TRUE(is_ok(moved.read_at(0, {&byte, 1})));
        EXPECT_EQ(byte, 'b');

        EXPECT_TRUE(is_ok(moved.close()));
        EXPECT_FALSE(held(b_path));
        EXPECT_TRUE(is_ok(moved.close())) << "closing an empty File is no error";
        std::uint64_t size = 0;
        EXPECT_FALSE(moved.size(size).ok()) << "a closed File holds no handle";

        ASSERT_TRUE(is_ok(platform::File::create_new(path("c"), a)));
        EXPECT_TRUE(held(dir / "c"));
    }
    EXPECT_FALSE(held(dir / "c")) << "the destructor closed the last one";
}

TEST_F(FileOwner, ALogFileLikewise) {
    const fs::path first = dir / "log";
    const fs::path second = dir / "log2";
    {
        platform::LogFile log;
        std::uint64_t size = 0;
        EXPECT_FALSE(log.size(size).ok()) << "an empty LogFile holds no handle";
        ASSERT_TRUE(is_ok(platform::LogFile::open(first.string(), log)));
        EXPECT_TRUE(held(first));

        platform::LogFile moved(std::move(log));
        EXPECT_TRUE(held(first));
        EXPECT_FALSE(log.append("lost").ok()) << "a moved-from LogFile holds no handle";
        ASSERT_TRUE(is_ok(moved.append("+")));
        std::string text;
        ASSERT_TRUE(is_ok(moved.read_at(0, 100, text)));
        EXPECT_EQ(text, "log+");

        ASSERT_TRUE(is_ok(platform::LogFile::open(second.string(), log)));
        moved = std::move(log);  // the first closes, the second moves
        EXPECT_FALSE(held(first));
        EXPECT_TRUE(held(second));
    }
    EXPECT_FALSE(held(second)) << "the destructor closed it";
}

}  // namespace
}  // namespace zr
