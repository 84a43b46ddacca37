// Standard base64 (RFC 4648, the '+' '/' alphabet with '=' padding), read strictly: the keys,
// signatures and pins that the updater trusts are all of a fixed size, and each has exactly one
// text, so a text that could be read in two ways is refused rather than guessed at.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace zr::platform {

// The value of one character of the alphabet, -1 for any other.
constexpr int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == '+') {
        return 62;
    }
    if (c == '/') {
        return 63;
    }
    return -1;
}

// Fills out with exactly out.size() bytes from text; false (out then undefined) unless text is
// their one encoding: as long as it must be, padded with '=' to a multiple of four, nothing but
// the alphabet before the padding, and the bits below the last byte zero. Nothing else is
// taken: no blanks, line breaks, URL-safe characters or missing padding.
constexpr bool base64_decode(std::string_view text, std::span<std::uint8_t> out) {
    const std::size_t want = out.size();
    const std::size_t pad = (3 - want % 3) % 3;
    if (text.size() != (want + 2) / 3 * 4) {
        return false;
    }
    std::uint32_t bits = 0;
    int held = 0;
    std::size_t at = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (i >= text.size() - pad) {
            if (text[i] != '=') {
                return false;
            }
            continue;
        }
        const int value = base64_value(text[i]);
        if (value < 0) {
            return false;
        }
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        held += 6;
        if (held >= 8) {
            held -= 8;
            out[at++] = static_cast<std::uint8_t>(bits >> held);
            bits &= (1u << held) - 1;
        }
    }
    return at == want && bits == 0;
}

}  // namespace zr::platform
