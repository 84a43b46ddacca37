// Helpers of the installation tests: scratch folders, real tools, whole-tree snapshots and a
// builder for hand-made (often hostile) archives.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../status_assert.h"

#include "install/byte_source.h"
#include "install/extraction.h"
#include "install/journal.h"
#include "install/zip_archive.h"
#include "platform/files.h"

namespace zr::test {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

inline Bytes bytes_of(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

inline Bytes read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const fs::path& p, const Bytes& b) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}
inline void write_file(const fs::path& p, std::string_view s) {
    write_file(p, bytes_of(s));
}

class TempDir {
  public:
    TempDir() {
        static std::mt19937_64 rng{std::random_device{}()};
        path_ = fs::temp_directory_path() / ("zr-install-" + std::to_string(rng()));
        fs::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }
    std::string str() const { return path_.string(); }

  private:
    fs::path path_;
};

// Runs a shell command; the test fails when it does.
inline void sh(const std::string& command) {
    const int rc = std::system(command.c_str());
    ASSERT_EQ(rc, 0) << command;
}

inline std::string quote(const fs::path& p) {
    return "'" + p.string() + "'";
}

// Every file and folder below root with its bytes and permissions.
struct Snapshot {
    std::map<std::string, std::optional<Bytes>> items;  // folders have no bytes
    std::map<std::string, unsigned> modes;
    bool operator==(const Snapshot&) const = default;
};

inline Snapshot snapshot(const fs::path& root) {
    Snapshot s;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string rel = fs::relative(e.path(), root).generic_string();
        if (e.is_directory()) {
            s.items[rel] = std::nullopt;
        } else {
            s.items[rel] = read_file(e.path());
        }
        s.modes[rel] = static_cast<unsigned>(fs::status(e.path()).permissions());
    }
    return s;
}

inline std::string describe(const Snapshot& s) {
    std::string out;
    for (const auto& [k, v] : s.items) {
        out += k + (v ? " (" + std::to_string(v->size()) + " bytes)" : "/") + "\n";
    }
    return out;
}

inline Bytes raw_deflate(const Bytes& data) {
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    Bytes out(deflateBound(&z, data.size()) + 16);
    z.next_in = const_cast<Bytef*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// 1 GiB of zeros as a raw Deflate stream of about 1 MB: one self-contained block of 1 MiB,
// repeated, then the final block.
inline Bytes deflated_gib_of_zeros(std::uint32_t& crc) {
    constexpr std::size_t kMiB = 1u << 20;
    const Bytes zeros(kMiB, 0);
    z_stream z{};
    deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    Bytes chunk(kMiB), tail(64);
    z.next_in = const_cast<Bytef*>(zeros.data());
    z.avail_in = static_cast<uInt>(zeros.size());
    z.next_out = chunk.data();
    z.avail_out = static_cast<uInt>(chunk.size());
    deflate(&z, Z_FULL_FLUSH);  // no reference reaches back before this point
    chunk.resize(chunk.size() - z.avail_out);
    z.next_out = tail.data();
    z.avail_out = static_cast<uInt>(tail.size());
    deflate(&z, Z_FINISH);
    tail.resize(tail.size() - z.avail_out);
    deflateEnd(&z);
    Bytes out;
    for (int i = 0; i < 1024; ++i) {
        out.insert(out.end(), chunk.begin(), chunk.end());
    }
    out.insert(out.end(), tail.begin(), tail.end());
    uLong c = crc32(0, zeros.data(), static_cast<uInt>(zeros.size()));
    uLong len = kMiB;
    for (int i = 0; i < 10; ++i) {  // 1 MiB doubled ten times
        c = crc32_combine(c, c, static_cast<z_off_t>(len));
        len *= 2;
    }
    crc = static_cast<std::uint32_t>(c);
    return out;
}

inline std::uint32_t crc_of(const Bytes& b) {
    return static_cast<std::uint32_t>(crc32(0, b.data(), static_cast<uInt>(b.size())));
}

// Builds archives field by field so that tests can make every lie a hostile archive tells.
struct ZipBuilder {
    struct Entry {
        std::string name;
        Bytes data;
        std::uint16_t method = 8;
        std::uint16_t flags = 0;
        std::uint32_t external = 0;
        std::uint16_t dos_time = 0x6000;  // 12:00:00
        std::uint16_t dos_date = 0x5a21;  // 2025-01-01
        Bytes local_extra;
        // Lies and odd forms.
        std::optional<std::uint32_t> crc_override;
        std::optional<std::uint32_t> usize_override;
        std::optional<std::uint32_t> csize_override;
        std::optional<std::string> local_name;
        std::optional<std::uint16_t> local_method;
        bool descriptor = false;
        std::optional<Bytes> raw_payload;  // compressed bytes as stored
    };
    std::vector<Entry> entries;
    std::string comment;
    Bytes trailing;
    std::optional<std::uint32_t> force_offset_of_second;  // point entry 2 at entry 1's record

    Entry& add(std::string name, std::string_view data, std::uint16_t method = 8) {
        Entry e;
        e.name = std::move(name);
        e.data = bytes_of(data);
        e.method = method;
        entries.push_back(std::move(e));
        return entries.back();
    }
    Entry& folder(std::string name, std::uint32_t external = 0x10) {
        Entry& e = add(std::move(name), "", 0);
        e.external = external;
        return e;
    }

    static void u16(Bytes& b, std::uint32_t v) {
        b.push_back(static_cast<std::uint8_t>(v));
        b.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    static void u32(Bytes& b, std::uint32_t v) {
        u16(b, v & 0xffff);
        u16(b, v >> 16);
    }
    static void text(Bytes& b, std::string_view s) { b.insert(b.end(), s.begin(), s.end()); }

    Bytes build() const {
        Bytes out, cd;
        std::vector<std::uint32_t> offsets;
        for (const Entry& e : entries) {
            const Bytes payload = e.raw_payload   ? *e.raw_payload
                                  : e.method == 8 ? raw_deflate(e.data)
                                                  : e.data;
            const std::uint32_t crc = e.crc_override.value_or(crc_of(e.data));
            const std::uint32_t usize =
                e.usize_override.value_or(static_cast<std::uint32_t>(e.data.size()));
            const std::uint32_t csize =
                e.csize_override.value_or(static_cast<std::uint32_t>(payload.size()));
            const std::uint16_t flags = e.flags | (e.descriptor ? 0x8 : 0);
            offsets.push_back(static_cast<std::uint32_t>(out.size()));
            const std::string lname = e.local_name.value_or(e.name);
            u32(out, 0x04034b50);
            u16(out, 20);
            u16(out, flags);
            u16(out, e.local_method.value_or(e.method));
            u16(out, e.dos_time);
            u16(out, e.dos_date);
            u32(out, e.descriptor ? 0 : crc);
            u32(out, e.descriptor ? 0 : csize);
            u32(out, e.descriptor ? 0 : usize);
            u16(out, static_cast<std::uint32_t>(lname.size()));
            u16(out, static_cast<std::uint32_t>(e.local_extra.size()));
            text(out, lname);
            out.insert(out.end(), e.local_extra.begin(), e.local_extra.end());
            out.insert(out.end(), payload.begin(), payload.end());
            if (e.descriptor) {
                u32(out, 0x08074b50);
                u32(out, crc);
                u32(out, csize);
                u32(out, usize);
            }
            u32(cd, 0x02014b50);
            u16(cd, 0x031e);
            u16(cd, 20);
            u16(cd, flags);
            u16(cd, e.method);
            u16(cd, e.dos_time);
            u16(cd, e.dos_date);
            u32(cd, crc);
            u32(cd, csize);
            u32(cd, usize);
            u16(cd, static_cast<std::uint32_t>(e.name.size()));
            u16(cd, 0);
            u16(cd, 0);
            u16(cd, 0);
            u16(cd, 0);
            u32(cd, e.external);
            u32(cd, (force_offset_of_second && offsets.size() == 2) ? *force_offset_of_second
                                                                    : offsets.back());
            text(cd, e.name);
        }
        const auto cd_offset = static_cast<std::uint32_t>(out.size());
        out.insert(out.end(), cd.begin(), cd.end());
        u32(out, 0x06054b50);
        u16(out, 0);
        u16(out, 0);
        u16(out, static_cast<std::uint32_t>(entries.size()));
        u16(out, static_cast<std::uint32_t>(entries.size()));
        u32(out, static_cast<std::uint32_t>(cd.size()));
        u32(out, cd_offset);
        u16(out, static_cast<std::uint32_t>(comment.size()));
        text(out, comment);
        out.insert(out.end(), trailing.begin(), trailing.end());
        return out;
    }
};

// The installation's unpacking as the product runs it (the staging, then the commit), over an
// archive that no check is asked of: 1 when every entry is in place, 0 when anything failed
// (the destination is then as it was, or its journal says how to put it back).
inline int extract_archive(const std::string& archive_path, const std::string& destination,
                           Status* why = nullptr, install::ExtractOptions options = {}) {
    const auto fail = [&](Status failure) {
        if (why != nullptr) {
            *why = std::move(failure);
        }
        return 0;
    };
    platform::File file;
    std::uint64_t size = 0;
    if (Status opened = platform::File::open_read(archive_path, file); !opened.ok()) {
        return fail(std::move(opened));
    }
    if (Status sized = file.size(size); !sized.ok()) {
        return fail(std::move(sized));
    }
    const install::FileSource source(file, size);
    install::ZipArchive archive;
    if (Status read = install::read_archive(source, archive); !read.ok()) {
        return fail(std::move(read));
    }
    install::Extraction extraction(source, archive, destination, std::move(options));
    if (Status staged = extraction.stage(); !staged.ok()) {
        return fail(std::move(staged));
    }
    if (Status committed = extraction.commit(); !committed.ok()) {
        return fail(std::move(committed));
    }
    return 1;
}

// The journal of a run cut off during its moves that can't be finished yet: a.txt's old copy
// waits as ~zr3.old while a folder stands where it must go back. Removing run/a.txt clears the
// way.
inline void write_stuck_journal(const fs::path& run) {
    write_file(run / "~zr3.old", "old a");
    write_file(run / "a.txt" / "in the way", "a folder where the new file was");
    install::JournalWriter w;
    ASSERT_TRUE(is_ok(w.create((run / "~zr4.journal").string())));
    ASSERT_TRUE(is_ok(w.write_staging({}, {{"a.txt", "~zr1.new", {}, 0}})));
    ASSERT_TRUE(is_ok(w.write_commit({{"a.txt", "~zr1.new", "~zr3.old", 0644}})));
    ASSERT_TRUE(is_ok(w.close()));
}

inline std::string fixtures() {
    return ZR_FIXTURES;
}

// Signs a file with minisign and a test key; returns the signature file's text.
inline std::string minisign(const fs::path& file, const std::string& trusted_comment,
                            const std::string& key = "test.key", bool legacy = false) {
    const fs::path sig = file.string() + ".minisig";
    const std::string cmd = "minisign -S -q" + std::string(legacy ? " -l" : "") + " -s " +
                            quote(fixtures() + "/" + key) + " -m " + quote(file) + " -x " +
                            quote(sig) + " -t '" + trusted_comment + "' </dev/null";
    if (std::system(cmd.c_str()) != 0) {
        ADD_FAILURE() << cmd;
        return {};
    }
    const Bytes b = read_file(sig);
    return std::string(b.begin(), b.end());
}

inline std::string public_key(const std::string& name) {
    std::ifstream in(fixtures() + "/" + name);
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with("RW")) {
            return line;
        }
    }
    return {};
}

}  // namespace zr::test
