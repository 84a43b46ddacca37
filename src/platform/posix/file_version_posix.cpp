// Reads VS_FIXEDFILEINFO from a PE file's version resource, for native builds and tools.
#include <algorithm>

#include "platform/file_version.h"
#include "platform/files.h"

namespace zr::platform {
namespace {

// Reads the few fields it needs at their offsets, so that any size of image costs no memory.
struct Reader {
    const File& file;
    std::uint64_t size;
    bool u16(std::uint64_t at, std::uint32_t& v) const {
        std::uint8_t b[2];
        if (at + 2 > size || !file.read_at(at, b).ok()) {
            return false;
        }
        v = b[0] | (b[1] << 8);
        return true;
    }
    bool u32(std::uint64_t at, std::uint32_t& v) const {
        std::uint8_t b[4];
        if (at + 4 > size || !file.read_at(at, b).ok()) {
            return false;
        }
        v = static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
            (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
        return true;
    }
};

}  // namespace

std::optional<FileVersion> file_version(const std::string& path) {
    File file;
    std::uint64_t size = 0;
    if (!File::open_read(path, file).ok() || !file.size(size).ok() || size < 64) {
        return std::nullopt;
    }
    const Reader r{file, size};
    std::uint32_t pe = 0, sig = 0, sections = 0, opt_size = 0, magic = 0;
    if (!r.u32(0x3c, pe) || !r.u32(pe, sig) || sig != 0x00004550 || !r.u16(pe + 6, sections) ||
        !r.u16(pe + 20, opt_size) || !r.u16(pe + 24, magic)) {
        return std::nullopt;
    }
    const std::uint64_t opt = pe + 24;
    const std::uint64_t dirs = opt + (magic == 0x20b ? 112 : 96);
    std::uint32_t res_rva = 0;
    if (!r.u32(dirs + 2 * 8, res_rva) || res_rva == 0) {
        return std::nullopt;
    }
    const std::uint64_t table = opt + opt_size;
    auto to_offset = [&](std::uint32_t rva, std::uint64_t& off) {
        for (std::uint32_t i = 0; i < sections && i < 96; ++i) {
            std::uint32_t vsize = 0, vaddr = 0, raw_size = 0, raw_ptr = 0;
            const std::uint64_t s = table + 40ull * i;
            if (!r.u32(s + 8, vsize) || !r.u32(s + 12, vaddr) || !r.u32(s + 16, raw_size) ||
                !r.u32(s + 20, raw_ptr)) {
                return false;
            }
            if (rva >= vaddr && rva - vaddr < std::max(vsize, raw_size)) {
                off = static_cast<std::uint64_t>(raw_ptr) + (rva - vaddr);
                return off < size;
            }
        }
        return false;
    };
    std::uint64_t root = 0;
    if (!to_offset(res_rva, root)) {
        return std::nullopt;
    }
    // Type RT_VERSION (16), then the first name and the first language.
    std::uint64_t dir = root;
    for (int level = 0; level < 3; ++level) {
        std::uint32_t named = 0, ids = 0;
        if (!r.u16(dir + 12, named) || !r.u16(dir + 14, ids)) {
            return std::nullopt;
        }
        bool found = false;
        for (std::uint32_t i = 0; i < named + ids && i < 4096; ++i) {
            std::uint32_t id = 0, target = 0;
            const std::uint64_t e = dir + 16 + 8ull * i;
            if (!r.u32(e, id) || !r.u32(e + 4, target)) {
                return std::nullopt;
            }
            if (level == 0 && id != 16) {
                continue;
            }
            const bool subdir = (target & 0x80000000u) != 0;
            if ((level < 2) != subdir) {
                return std::nullopt;
            }
            dir = root + (target & 0x7fffffffu);
            found = true;
            break;
        }
        if (!found) {
            return std::nullopt;
        }
    }
    std::uint32_t data_rva = 0, data_size = 0;
    std::uint64_t data = 0;
    if (!r.u32(dir, data_rva) || !r.u32(dir + 4, data_size) || !to_offset(data_rva, data)) {
        return std::nullopt;
    }
    const std::uint64_t end = std::min<std::uint64_t>({size, data + data_size, data + 65536});
    for (std::uint64_t at = data; at + 16 <= end; at += 4) {
        std::uint32_t s = 0, ms = 0, ls = 0;
        if (r.u32(at, s) && s == 0xFEEF04BDu && r.u32(at + 8, ms) && r.u32(at + 12, ls)) {
            return FileVersion{
                static_cast<std::uint16_t>(ms >> 16), static_cast<std::uint16_t>(ms & 0xffff),
                static_cast<std::uint16_t>(ls >> 16), static_cast<std::uint16_t>(ls & 0xffff)};
        }
    }
    return std::nullopt;
}

}  // namespace zr::platform
