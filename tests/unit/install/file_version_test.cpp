/*
 * Builds tiny Windows programs with MinGW while the test runs and checks that file_version reads
 * the file version from their resource, and gives no version for files that have none to read.
 * Without MinGW the test is skipped.
 */
#include <gtest/gtest.h>

#include "platform/file_version.h"
#include "support.h"

namespace zr::platform {
namespace {

using namespace zr::test;

// The POSIX backend reads the version resource itself; the images come from MinGW's own tools.
TEST(FileVersion, ReadsTheVersionResourceOfARealImage) {
    if (std::system("command -v i686-w64-mingw32-windres >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "MinGW is not installed";
    }
    TempDir tmp;
    // The product version differs from the file version on purpose: a reader that took the wrong
    // field would return 9.9.9.9.
    write_file(tmp.path() / "v.rc",
               "#include <winver.h>\n"
               "VS_VERSION_INFO VERSIONINFO FILEVERSION 3,1,4,1 PRODUCTVERSION 9,9,9,9\n"
               "BEGIN BLOCK \"StringFileInfo\" BEGIN BLOCK \"040904b0\" BEGIN\n"
               "VALUE \"FileDescription\", \"x\" END END END\n");
    write_file(tmp.path() / "main.c", "int main(void) { return 0; }\n");
    // 32-bit and 64-bit images have optional headers of different layout, so the way to the
    // resource is checked for both.
    for (const char* arch : {"i686", "x86_64"}) {
        const std::string t = std::string(arch) + "-w64-mingw32-";
        const fs::path exe = tmp.path() / (std::string(arch) + ".exe");
        sh("cd " + quote(tmp.path()) + " && " + t + "windres v.rc -O coff -o v.o && " + t +
           "gcc -o " + quote(exe) + " main.c v.o");
        EXPECT_EQ(file_version(exe.string()), (FileVersion{3, 1, 4, 1})) << arch;
    }
    sh("cd " + quote(tmp.path()) + " && i686-w64-mingw32-gcc -o plain.exe main.c");
    EXPECT_FALSE(file_version((tmp.path() / "plain.exe").string()));
    // Starts with the "MZ" of a real image, so the reader has to look further before giving up.
    write_file(tmp.path() / "text.exe", "MZ not really an image at all, but long enough to look");
    EXPECT_FALSE(file_version((tmp.path() / "text.exe").string()));
    EXPECT_FALSE(file_version((tmp.path() / "missing.exe").string()));
}

}  // namespace
}  // namespace zr::platform
