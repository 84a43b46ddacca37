// Where the records of a hand-made or real archive lie, and edits that keep its offsets right:
// for tests that make the lies a hostile archive tells.
#pragma once

#include <cstdint>
#include <vector>

#include "support.h"

namespace zr::test {

inline std::uint32_t get16(const Bytes& a, std::size_t at) {
    return a[at] | (a[at + 1] << 8);
}
inline std::uint32_t get32(const Bytes& a, std::size_t at) {
    return get16(a, at) | (get16(a, at + 2) << 16);
}
inline void put32(Bytes& a, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        a[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}
inline Bytes slice(const Bytes& a, std::size_t from, std::size_t to) {
    return Bytes(a.begin() + static_cast<std::ptrdiff_t>(from),
                 a.begin() + static_cast<std::ptrdiff_t>(to));
}

// Where the parts of an archive without ZIP64 records lie.
struct Layout {
    std::size_t end_record = 0;
    std::size_t central = 0;
    std::vector<std::size_t> local_fields;  // where each central header keeps its local offset
    std::size_t local(std::size_t entry, const Bytes& a) const {
        return get32(a, local_fields[entry]);
    }
};

inline Layout layout_of(const Bytes& a) {
    Layout l;
    // The end record is the one whose comment ends the file.
    l.end_record = a.size() - 22;
    while (l.end_record > 0 && (get32(a, l.end_record) != 0x06054b50u ||
                                l.end_record + 22 + get16(a, l.end_record + 20) != a.size())) {
        --l.end_record;
    }
    EXPECT_EQ(get32(a, l.end_record), 0x06054b50u);
    l.central = get32(a, l.end_record + 16);
    for (std::size_t h = l.central; h < l.end_record;) {
        l.local_fields.push_back(h + 42);
        h += 46 + get16(a, h + 28) + get16(a, h + 30) + get16(a, h + 32);
    }
    return l;
}

// Replaces `remove` bytes at `at` with `insert`; every offset that the end record and the
// central directory give at or behind `at` moves with them.
inline Bytes splice(Bytes a, std::size_t at, std::size_t remove, const Bytes& insert) {
    const Layout l = layout_of(a);
    auto move = [&](std::size_t field) {
        const std::uint32_t v = get32(a, field);
        if (v >= at) {
            put32(a, field, static_cast<std::uint32_t>(v + insert.size() - remove));
        }
    };
    for (std::size_t field : l.local_fields) {
        move(field);
    }
    move(l.end_record + 16);
    a.erase(a.begin() + static_cast<std::ptrdiff_t>(at),
            a.begin() + static_cast<std::ptrdiff_t>(at + remove));
    a.insert(a.begin() + static_cast<std::ptrdiff_t>(at), insert.begin(), insert.end());
    return a;
}

// The ZIP64 end record and its locator put before the end record, with bytes before each.
inline Bytes with_zip64_records(const Bytes& good, const Bytes& before_record,
                                const Bytes& before_locator, const Bytes& before_end = {}) {
    const Layout l = layout_of(good);
    const std::uint32_t entries = get16(good, l.end_record + 10);
    const std::uint32_t record = static_cast<std::uint32_t>(l.end_record + before_record.size());
    Bytes z = before_record;
    ZipBuilder::u32(z, 0x06064b50);
    ZipBuilder::u32(z, 44);
    ZipBuilder::u32(z, 0);
    ZipBuilder::u16(z, 45);
    ZipBuilder::u16(z, 45);
    ZipBuilder::u32(z, 0);
    ZipBuilder::u32(z, 0);
    for (int k = 0; k < 2; ++k) {
        ZipBuilder::u32(z, entries);
        ZipBuilder::u32(z, 0);
    }
    ZipBuilder::u32(z, static_cast<std::uint32_t>(l.end_record - l.central));
    ZipBuilder::u32(z, 0);
    ZipBuilder::u32(z, static_cast<std::uint32_t>(l.central));
    ZipBuilder::u32(z, 0);
    z.insert(z.end(), before_locator.begin(), before_locator.end());
    ZipBuilder::u32(z, 0x07064b50);
    ZipBuilder::u32(z, 0);
    ZipBuilder::u32(z, record);
    ZipBuilder::u32(z, 0);
    ZipBuilder::u32(z, 1);
    z.insert(z.end(), before_end.begin(), before_end.end());
    Bytes out = slice(good, 0, l.end_record);
    out.insert(out.end(), z.begin(), z.end());
    out.insert(out.end(), good.begin() + static_cast<std::ptrdiff_t>(l.end_record), good.end());
    return out;
}

}  // namespace zr::test
