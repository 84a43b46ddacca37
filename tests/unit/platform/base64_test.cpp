#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "platform/base64.h"

namespace zr::platform {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

// The test vectors of RFC 4648, and every byte value in each place of a group.
TEST(Base64, DecodesEachTextToItsBytes) {
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, text] : vectors) {
        SCOPED_TRACE(text);
        std::vector<std::uint8_t> out(plain.size());
        EXPECT_TRUE(base64_decode(text, out));
        EXPECT_EQ(out, bytes_of(plain));
    }
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int v = 0; v < 256; ++v) {
        SCOPED_TRACE(v);
        const auto b = static_cast<std::uint8_t>(v);
        // "\x00\x00<v>": the byte in the last place of a whole group.
        const std::string whole = std::string("AA") + kAlphabet[v >> 6] + kAlphabet[v & 63];
        std::array<std::uint8_t, 3> three{};
        EXPECT_TRUE(base64_decode(whole, three));
        EXPECT_EQ(three, (std::array<std::uint8_t, 3>{0, 0, b}));
        // "<v>" alone, padded.
        const std::string one = std::string() + kAlphabet[v >> 2] + kAlphabet[(v & 3) << 4] + "==";
        std::array<std::uint8_t, 1> single{};
        EXPECT_TRUE(base64_decode(one, single));
        EXPECT_EQ(single[0], b);
    }
    static_assert([] {
        std::array<std::uint8_t, 2> out{};
        return base64_decode("Zm8=", out) && out[0] == 'f' && out[1] == 'o';
    }());
}

TEST(Base64, RefusesEveryOtherText) {
    struct Case {
        const char* name;
        std::string text;
        std::size_t size;  // the bytes asked for
    };
    const Case cases[] = {
        {"too short", "Zm8", 2},
        {"too long", "Zm8==", 2},
        {"padding left out", "Zg", 1},
        {"one '=' too few", "Zg=", 1},
        {"padding where none belongs", "Zm9v====", 3},
        {"more bytes than asked for", "Zm9v", 2},
        {"fewer bytes than asked for", "Zm8=", 3},
        {"'=' inside", "Zg==Zg==", 4},
        {"'=' where a character belongs", "Z=8=", 2},
        {"a character where '=' belongs", "Zg=A", 1},
        {"unused bits set, one '='", "Zm9=", 2},
        {"unused bits set, '=='", "Zh==", 1},
        {"URL-safe minus", "-w==", 1},
        {"URL-safe underscore", "_w==", 1},
        {"a blank", "Zm 8", 2},
        {"a line break", "Zm8\n", 2},
        {"a NUL", std::string("Zm8\0", 4), 2},
        {"a byte above ASCII", "Zm8\xc3", 2},
        {"empty for one byte", "", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> out(c.size);
        EXPECT_FALSE(base64_decode(c.text, out));
    }
}

}  // namespace
}  // namespace zr::platform
