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

// The well-formed sequences at the edges of each range the Unicode standard lists, and the bytes
// just beyond them, each alone and before more text.
TEST(FileNames, Utf8SequencesAreTheWellFormedOnesOnly) {
    struct Case {
        const char* name;
        std::string text;
        std::size_t length;  // of the sequence at its start
    };
    const Case cases[] = {
        {"nothing", "", 0},
        {"ASCII", "a", 1},
        {"NUL", std::string(1, '\0'), 1},
        {"DEL", "\x7f", 1},
        {"lowest of two", "\xc2\x80", 2},
        {"highest of two", "\xdf\xbf", 2},
        {"overlong two", "\xc1\xbf", 0},
        {"C0", "\xc0\x80", 0},
        {"lowest of three", "\xe0\xa0\x80", 3},
        {"overlong three", "\xe0\x9f\xbf", 0},
        {"before the surrogates", "\xed\x9f\xbf", 3},
        {"first surrogate", "\xed\xa0\x80", 0},
        {"last surrogate", "\xed\xbf\xbf", 0},
        {"after the surrogates", "\xee\x80\x80", 3},
        {"Chinese", "视", 3},
        {"highest of three", "\xef\xbf\xbf", 3},
        {"lowest of four", "\xf0\x90\x80\x80", 4},
        {"overlong four", "\xf0\x8f\xbf\xbf", 0},
        {"highest", "\xf4\x8f\xbf\xbf", 4},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", 0},
        {"no such lead", "\xf5\x80\x80\x80", 0},
        {"FF", "\xff", 0},
        {"stray continuation", "\x80", 0},
        {"cut short after two of three", "\xe8\xa7", 0},
        {"cut short after one of four", "\xf0", 0},
        {"ASCII where a continuation belongs",
         "\xe8"
         "a\x86",
         0},
        {"a lead where a continuation belongs", "\xe8\xa7\xe8", 0},
        {"GBK", "\xb8\xfc", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(utf8_sequence_length(c.text), c.length);
        EXPECT_EQ(utf8_sequence_length(c.text + "z"), c.text.empty() ? 1 : c.length);
        EXPECT_EQ(valid_utf8(c.text), c.length == c.text.size());
        EXPECT_EQ(valid_utf8("视频" + c.text + "助手"), c.length == c.text.size());
    }
}

}  // namespace
}  // namespace zr::platform
