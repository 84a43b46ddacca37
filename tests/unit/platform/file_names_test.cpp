#include <gtest/gtest.h>

#include <string>

#include "platform/file_names.h"

namespace zr::platform {
namespace {

TEST(FileNames, DeviceNamesInAnyCaseWithAnyExtension) {
    struct Case {
        std::string component;
        bool device;
    };
    const Case cases[] = {
        {"CON", true},
        {"con", true},
        {"Prn", true},
        {"AUX", true},
        {"nul", true},
        {"NUL.txt", true},
        {"nul.tar.gz", true},
        {"aux.zip", true},
        {"CON .zip", true},  // blanks before the dot go
        {"COM1", true},
        {"com9.log", true},
        {"LPT1", true},
        {"lpt5.dat", true},
        {"COM\xC2\xB9", true},
        {"lpt\xC2\xB3.txt", true},
        {"CONIN$", true},
        {"conout$.txt", true},
        {"", false},
        {".con", false},
        {"CONSOLE", false},
        {"CON_", false},
        {"NULL", false},
        {"COM0", false},
        {"COM10", false},
        {"LPT", false},
        {"COM", false},
        {"COM\xC2\xB4", false},
        {"zrvideo.zip", false},
        {"a.con", false},
        {"视频.zip", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(reserved_device_name(c.component), c.device) << c.component;
    }
}

}  // namespace
}  // namespace zr::platform
