#include <gtest/gtest.h>

#include <set>

#include "../../status_assert.h"
#include "install/entry_names.h"
#include "install/extraction.h"
#include "install/zip_archive.h"
#include "support.h"
#include "zip_layout.h"

namespace zr::install {
namespace {

using namespace zr::test;

// A source tree with compressible and incompressible files, an empty file, nested folders.
void make_tree(const fs::path& root) {
    std::mt19937 rng(7);
    Bytes noise(200000);
    for (auto& b : noise) {
        b = static_cast<std::uint8_t>(rng());
    }
    std::string text;
    for (int i = 0; i < 5000; ++i) {
        text += "line " + std::to_string(i) + " of a compressible file\n";
    }
    write_file(root / "readme.txt", text);
    write_file(root / "bin" / "noise.dat", noise);
    write_file(root / "bin" / "deep" / "empty.txt", "");
    write_file(root / "data" / "a.txt", "alpha");
}

Snapshot unpack(const fs::path& archive, const fs::path& dest) {
    Status why;
    EXPECT_EQ(extract_archive(archive.string(), dest.string(), &why), 1) << why.message();
    return snapshot(dest);
}

struct MakerCase {
    const char* name;
    const char* command;  // %s: the archive, run inside the source tree
    // How the local extra fields of its file entries relate to the central ones.
    LocalExtra local_extra = LocalExtra::kEmpty;
};

// An archive of which only the bytes from `from` on may be read.
struct EndOnly final : ByteSource {
    EndOnly(const Bytes& b, std::uint64_t f) : bytes(b), from(f) {}
    std::uint64_t size() const override { return bytes.size(); }
    Status read_at(std::uint64_t offset, std::span<std::uint8_t> data) const override {
        if (offset < from) {
            return Status(ErrorKind::kFormat, "before the end");
        }
        return MemorySource(bytes).read_at(offset, data);
    }
    const Bytes& bytes;
    std::uint64_t from;
};

class RealMakers : public ::testing::TestWithParam<MakerCase> {};

TEST_P(RealMakers, UnpackExactlyTheTree) {
    TempDir tmp;
    const fs::path src = tmp.path() / "src";
    make_tree(src);
    const fs::path archive = tmp.path() / "p.zip";
    char cmd[1024];
    std::snprintf(cmd, sizeof cmd, GetParam().command, archive.c_str());
    sh("cd " + quote(src) + " && (" + cmd + ") >/dev/null 2>&1");
    const Snapshot got = unpack(archive, tmp.path() / "out");
    const Snapshot want = snapshot(src);
    EXPECT_EQ(got.items, want.items) << describe(got);

    // The end alone, as a download that holds only the last 64 KiB reads it.
    const Bytes bytes = read_file(archive);
    ZipArchive whole, end;
    ASSERT_TRUE(is_ok(read_archive(MemorySource(bytes), whole)));
    const std::uint64_t from = bytes.size() - std::min<std::size_t>(bytes.size(), 65536);
    const EndOnly source(bytes, from);
    const Status read = read_directory(source, end, from);
    ASSERT_TRUE(read.ok()) << read.message();
    EXPECT_EQ(end.central_offset, whole.central_offset);
    EXPECT_EQ(end.comment, whole.comment);
    EXPECT_EQ(end.comment_length_offset(), whole.comment_length_offset());
    ASSERT_EQ(end.entries.size(), whole.entries.size());
    for (std::size_t i = 0; i < end.entries.size(); ++i) {
        const ZipEntry& a = end.entries[i];
        const ZipEntry& b = whole.entries[i];
        EXPECT_EQ(std::tie(a.stored_name, a.version_needed, a.flags, a.method, a.dos_time,
                           a.dos_date, a.crc32, a.compressed_size, a.uncompressed_size,
                           a.central_extra, a.local_offset),
                  std::tie(b.stored_name, b.version_needed, b.flags, b.method, b.dos_time,
                           b.dos_date, b.crc32, b.compressed_size, b.uncompressed_size,
                           b.central_extra, b.local_offset));
        if (!b.is_folder()) {
            EXPECT_EQ(b.local_extra, GetParam().local_extra) << b.stored_name;
        }
    }
}

// Python's zipfile writing to a stream it can't seek in, so that every entry gets a descriptor;
// the walk over the tree follows, ending in how each folder and file goes in.
#define ZR_PY_STREAMED_TREE                                    \
    "python3 -c \"import zipfile,os,sys\n"                     \
    "class W:\n"                                               \
    "  def __init__(s,f): s.f=f\n"                             \
    "  def write(s,b): return s.f.write(b)\n"                  \
    "  def flush(s): s.f.flush()\n"                            \
    "with open(sys.argv[1],'wb') as raw, "                     \
    "zipfile.ZipFile(W(raw),'w',zipfile.ZIP_DEFLATED) as z:\n" \
    "  for d,ds,fs in os.walk('.'):\n"
// Each file through z.open with ZIP64 fields forced.
#define ZR_PY_FILES_AS_ZIP64                                                  \
    "    for f in fs:\n"                                                      \
    "      p=os.path.join(d,f)\n"                                             \
    "      with open(p,'rb') as i, z.open(p[2:],'w',force_zip64=True) as o: " \
    "o.write(i.read())\n\" %s"

INSTANTIATE_TEST_SUITE_P(
    Tools, RealMakers,
    ::testing::Values(
        // Its local "UT" field holds the access time too, the central one does not.
        MakerCase{"InfoZip", "zip -qr %s .", LocalExtra::kOwn},
        // Streamed to a pipe: every entry has a data descriptor and zero sizes up front.
        MakerCase{"InfoZipStreamed", "zip -qr - . | cat > %s", LocalExtra::kOwn},
        MakerCase{"InfoZipFileDescriptors", "zip -qr -fd %s .", LocalExtra::kOwn},
        MakerCase{"SevenZip", "7z a -tzip %s ."},
        MakerCase{"Bsdtar", "bsdtar -a -cf %s .", LocalExtra::kAsCentral},
        MakerCase{
            "PythonZip64",
            "python3 -c \"import zipfile,os,sys\n"
            "with zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_DEFLATED,allowZip64=True) as z:\n"
            "  for d,ds,fs in os.walk('.'):\n"
            "    if d!='.': z.mkdir(d[2:])\n" ZR_PY_FILES_AS_ZIP64,
            LocalExtra::kOwn},
        MakerCase{"PythonStreamed",
                  ZR_PY_STREAMED_TREE "    if d!='.': z.write(d,d[2:])\n"
                                      "    for f in fs:\n"
                                      "      p=os.path.join(d,f); z.write(p,p[2:])\n\" %s"},
        // Streamed with ZIP64 fields: descriptors with 8-byte sizes, which for the empty file
        // also read as a shorter descriptor with 4-byte ones.
        MakerCase{"PythonStreamedZip64",
                  ZR_PY_STREAMED_TREE "    if d!='.': z.mkdir(d[2:])\n" ZR_PY_FILES_AS_ZIP64,
                  LocalExtra::kOwn}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(RealNames, Utf8FlaggedAndGbkNamesUnpackUnderTheirNames) {
    TempDir tmp;
    const fs::path archive = tmp.path() / "n.zip";
    // Python sets the UTF-8 flag for non-ASCII names; the GBK one is written raw, without it.
    sh("python3 -c \"import zipfile,sys\n"
       "z=zipfile.ZipFile(sys.argv[1],'w')\n"
       "z.writestr('Zelvar视频助手.exe','exe')\n"
       "i=zipfile.ZipInfo('x'); i.filename='GBK'; z.writestr(i,'gbk')\n"
       "z.close()\n"
       "b=open(sys.argv[1],'rb').read().replace(b'GBK','说明'.encode('gbk')[:3])\n"
       "open(sys.argv[1],'wb').write(b)\" " +
       quote(archive));
    ZipArchive a;
    const Bytes bytes = read_file(archive);
    ASSERT_TRUE(is_ok(read_archive(MemorySource(bytes), a)));
    ASSERT_EQ(a.entries.size(), 2u);
    EXPECT_TRUE(a.entries[0].utf8_name());
    EXPECT_FALSE(a.entries[1].utf8_name());
}

TEST(RealNames, GbkArchiveWithoutFlag) {
    ZipBuilder b;
    b.add("\xca\xd3\xc6\xb5.txt", "video", 0);              // "视频.txt" in GBK, no UTF-8 flag
    b.add("\xe8\xa7\x86.txt", "flagged", 0).flags = 0x800;  // "视.txt" flagged UTF-8
    TempDir tmp;
    write_file(tmp.path() / "g.zip", b.build());
    const Snapshot s = unpack(tmp.path() / "g.zip", tmp.path() / "out");
    EXPECT_TRUE(s.items.count("视频.txt")) << describe(s);
    EXPECT_TRUE(s.items.count("视.txt")) << describe(s);
}

// GBK's second bytes include 0x5C, the backslash: a file whose name ends in such a character
// ("運" is DF 5C) is a file, and only a backslash of its own makes a folder of a GBK name.
TEST(RealNames, GbkNameEndingInABackslashByteIsAFile) {
    ZipBuilder b;
    b.add("\xdf\x5c", "a file named 運");
    b.add("\xca\xd3\xc6\xb5\x5c", "", 0);  // "视频\", a folder
    b.add("\xca\xd3\xc6\xb5\x5c\xdf\x5c", "in the folder", 0);
    ZipArchive a;
    const Bytes bytes = b.build();
    ASSERT_TRUE(is_ok(read_archive(MemorySource(bytes), a)));
    EXPECT_FALSE(a.entries[0].is_folder());
    EXPECT_TRUE(a.entries[1].is_folder());
    EXPECT_FALSE(a.entries[2].is_folder());
    TempDir tmp;
    write_file(tmp.path() / "g.zip", bytes);
    const Snapshot s = unpack(tmp.path() / "g.zip", tmp.path() / "out");
    EXPECT_EQ(s.items.at("運"), bytes_of("a file named 運")) << describe(s);
    EXPECT_EQ(s.items.at("视频"), std::nullopt) << describe(s);
    EXPECT_EQ(s.items.at("视频/運"), bytes_of("in the folder")) << describe(s);
}

// Each hostile form, with the region that must be named in the reason.
struct Hostile {
    const char* name;
    std::function<void(ZipBuilder&)> make;
    std::function<void(Bytes&)> mangle;  // after building
    const char* reason;                  // a part of the error text
};

ZipBuilder base() {
    ZipBuilder b;
    b.add("first.txt", "first file");
    b.add("second.txt", "second file, a little longer than the first");
    return b;
}

std::vector<Hostile> hostile_cases() {
    std::vector<Hostile> v;
    auto name_case = [&](const char* label, std::string name) {
        v.push_back({label, [name](ZipBuilder& b) { b.add(name, "x"); }, nullptr, "name"});
    };
    name_case("ParentDir", "../escape.txt");
    name_case("InnerParent", "a/../../escape.txt");
    name_case("BackslashParent", "a\\..\\..\\escape.txt");
    name_case("AbsoluteSlash", "/etc/escape.txt");
    name_case("AbsoluteBackslash", "\\escape.txt");
    name_case("DriveLetter", "C:escape.txt");
    name_case("AlternateStream", "first.txt:stream");
    name_case("DotBlank", ".. /escape.txt");
    name_case("ThreeDots", ".../escape.txt");
    name_case("TrailingDot", "name.");
    name_case("TrailingBlank", "name ");
    name_case("DeviceCon", "con");
    name_case("DeviceNulExt", "sub/NUL.txt");
    name_case("DeviceCom1", "COM1.log");
    name_case("DeviceLpt9", "lpt9");
    name_case("ControlChar", "bad\x01name");
    name_case("EmptyComponent", "a//b.txt");
    name_case("TooLong", std::string(260, 'n'));
    name_case("BadUtf8NoGbk", "\xff\xfe");
    v.push_back(
        {"CrcLie", [](ZipBuilder& b) { b.add("c.txt", "data").crc_override = 1; }, nullptr, "CRC"});
    v.push_back({"SizeLieLonger",
                 [](ZipBuilder& b) { b.add("s.txt", "data data data").usize_override = 4; },
                 nullptr, "longer"});
    v.push_back({"SizeLieShorter",
                 [](ZipBuilder& b) { b.add("s.txt", "data").usize_override = 400; }, nullptr,
                 "shorter"});
    v.push_back({"StoredSizeLie",
                 [](ZipBuilder& b) { b.add("s.txt", "data", 0).usize_override = 3; }, nullptr,
                 "sizes"});
    v.push_back({"Method9", [](ZipBuilder& b) { b.add("m.txt", "data", 9); }, nullptr, "method"});
    v.push_back({"Method12", [](ZipBuilder& b) { b.add("m.txt", "data", 12); }, nullptr, "method"});
    v.push_back({"LocalNameDiffers",
                 [](ZipBuilder& b) { b.add("l.txt", "data").local_name = "k.txt"; }, nullptr,
                 "local header"});
    v.push_back({"LocalMethodDiffers",
                 [](ZipBuilder& b) { b.add("l.txt", "data").local_method = 0; }, nullptr,
                 "local header"});
    v.push_back({"Encrypted", [](ZipBuilder& b) { b.add("e.txt", "data").flags = 1; }, nullptr,
                 "encrypted"});
    v.push_back({"Overlapping",
                 [](ZipBuilder& b) {
                     // Two entries that share one record.
                     b.entries.clear();
                     b.add("dup.txt", "same");
                     b.add("dup.txt", "same");
                     b.force_offset_of_second = 0;
                 },
                 nullptr, "overlaps"});
    v.push_back({"TrailingData", [](ZipBuilder& b) { b.trailing = bytes_of("junk"); }, nullptr,
                 "end record"});
    v.push_back({"FakeEndRecordInComment",
                 [](ZipBuilder& b) {
                     // A second end record that fits the end of the file, inside the comment.
                     Bytes fake;
                     ZipBuilder::u32(fake, 0x06054b50);
                     for (int i = 0; i < 8; ++i) {
                         ZipBuilder::u16(fake, 0);
                     }
                     ZipBuilder::u16(fake, 0);
                     b.comment = std::string(fake.begin(), fake.end());
                 },
                 nullptr, "more than one end record"});
    v.push_back({"NotZip", nullptr, [](Bytes& a) { a[0] = 'M'; }, "local header"});
    v.push_back({"CentralSignature", nullptr,
                 [](Bytes& a) {
                     for (std::size_t i = a.size() - 22; i-- > 0;) {
                         if (a[i] == 0x50 && a[i + 1] == 0x4b && a[i + 2] == 1 && a[i + 3] == 2) {
                             a[i + 3] = 9;
                             break;
                         }
                     }
                 },
                 "central directory"});
    for (std::size_t cut : {1u, 10u, 22u, 30u, 60u}) {
        v.push_back({cut == 1    ? "TruncatedBy1"
                     : cut == 10 ? "TruncatedBy10"
                     : cut == 22 ? "TruncatedBy22"
                     : cut == 30 ? "TruncatedBy30"
                                 : "TruncatedBy60",
                     nullptr, [cut](Bytes& a) { a.resize(a.size() - cut); }, ""});
    }
    v.push_back(
        {"TruncatedHead", nullptr, [](Bytes& a) { a.erase(a.begin(), a.begin() + 40); }, ""});
    v.push_back({"DescriptorDisagrees",
                 [](ZipBuilder& b) {
                     auto& e = b.add("d.txt", "data");
                     e.descriptor = true;
                     e.local_extra = {};
                 },
                 [](Bytes& a) {
                     // The descriptor's CRC: 4 bytes after its signature.
                     for (std::size_t i = 0; i + 8 < a.size(); ++i) {
                         if (a[i] == 0x50 && a[i + 1] == 0x4b && a[i + 2] == 7 && a[i + 3] == 8) {
                             a[i + 4] ^= 1;
                             break;
                         }
                     }
                 },
                 "descriptor"});
    return v;
}

class HostileArchives : public ::testing::TestWithParam<Hostile> {};

TEST_P(HostileArchives, FailAndLeaveTheDestinationAsItWas) {
    const Hostile& h = GetParam();
    ZipBuilder b = base();
    if (h.make) {
        h.make(b);
    }
    Bytes bytes = b.build();
    if (h.mangle) {
        h.mangle(bytes);
    }
    TempDir tmp;
    write_file(tmp.path() / "h.zip", bytes);
    const fs::path dest = tmp.path() / "run";
    write_file(dest / "first.txt", "the old first file");
    write_file(dest / "keep" / "x.txt", "kept");
    const Snapshot before = snapshot(dest);
    Status why;
    EXPECT_EQ(extract_archive((tmp.path() / "h.zip").string(), dest.string(), &why), 0);
    EXPECT_FALSE(why.ok());
    EXPECT_NE(why.message().find(h.reason), std::string::npos) << why.message();
    EXPECT_EQ(snapshot(dest), before) << describe(snapshot(dest));
    EXPECT_FALSE(fs::exists(tmp.path() / "escape.txt"));
    EXPECT_FALSE(fs::exists("/etc/escape.txt"));

    // The faults of the end records and the central directory are refused by the reading of
    // the end alone as well, with the same reason; the others it cannot see.
    static const std::set<std::string> in_the_end = {
        "Encrypted",     "TrailingData",  "FakeEndRecordInComment", "CentralSignature",
        "TruncatedBy1",  "TruncatedBy10", "TruncatedBy22",          "TruncatedBy30",
        "TruncatedBy60", "TruncatedHead"};
    ZipArchive a;
    const Status end = read_directory(MemorySource(bytes), a);
    EXPECT_EQ(end.ok(), !in_the_end.count(h.name)) << end.message();
    if (!end.ok()) {
        EXPECT_NE(end.message().find(h.reason), std::string::npos) << end.message();
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileArchives, ::testing::ValuesIn(hostile_cases()),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(ZipReader, PiecesOfAValidArchiveAreRefusedNotOverread) {
    const Bytes full = base().build();
    for (std::size_t n = 0; n < full.size(); ++n) {
        const Bytes part(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
        ZipArchive a;
        EXPECT_FALSE(read_archive(MemorySource(part), a).ok()) << n;
    }
    ZipArchive a;
    ASSERT_TRUE(is_ok(read_archive(MemorySource(full), a)));
    EXPECT_EQ(a.entries.size(), 2u);
    EXPECT_EQ(a.entries[1].stored_name, "second.txt");
}

TEST(ZipReader, Zip64RecordsAreCheckedToo) {
    TempDir tmp;
    const fs::path archive = tmp.path() / "z64.zip";
    // Python's ZIP64 entry fields; the ZIP64 end record and locator are added below.
    sh("python3 -c \"import zipfile,sys\n"
       "with zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_DEFLATED) as z:\n"
       "  [z.open('f%d.txt' % i,'w',force_zip64=True).write(b'x'*i) for i in range(3)]\n"
       "  z.comment=b''\n\" " +
       quote(archive));
    Bytes good = read_file(archive);
    ZipArchive a;
    ASSERT_TRUE(is_ok(read_archive(MemorySource(good), a)));
    ASSERT_EQ(a.entries.size(), 3u);
    // The ZIP64 end record and its locator in front of a copy's end record, then broken.
    const std::size_t eocd = good.size() - 22;
    const Bytes with64 = with_zip64_records(good, {}, {});
    Status read = read_archive(MemorySource(with64), a);
    EXPECT_TRUE(read.ok()) << read.message();
    EXPECT_EQ(a.entries.size(), 3u);
    struct Break {
        const char* name;
        std::size_t at;  // into the ZIP64 end record
        const char* reason;
    };
    for (const Break& b :
         {Break{"signature", 0, "ZIP64 end record"}, Break{"entry count", 32, "ZIP64 end record"},
          Break{"directory offset", 48, "central directory"}}) {
        Bytes bad = with64;
        bad[eocd + b.at] ^= 0x01;
        read = read_archive(MemorySource(bad), a);
        EXPECT_FALSE(read.ok()) << b.name;
        EXPECT_NE(read.message().find(b.reason), std::string::npos)
            << b.name << ": " << read.message();
    }
}

// The signed bytes end at the comment-length field, which the maker's code rewrites: it is the
// last field before the comment, whatever the comment's length.
TEST(ZipReader, CommentLengthOffsetIsTheFieldJustBeforeTheComment) {
    TempDir tmp;
    for (const std::size_t length :
         {std::size_t{0}, std::size_t{1}, std::size_t{300}, std::size_t{0xffff}}) {
        SCOPED_TRACE(length);
        const fs::path archive = tmp.path() / ("c" + std::to_string(length) + ".zip");
        sh("python3 -c \"import zipfile,sys\n"
           "with zipfile.ZipFile(sys.argv[1],'w') as z:\n"
           "  z.writestr('a.txt', b'alpha')\n"
           "  z.comment=b'c'*int(sys.argv[2])\n\" " +
           quote(archive) + " " + std::to_string(length));
        const Bytes bytes = read_file(archive);
        ZipArchive a;
        ASSERT_TRUE(is_ok(read_archive(MemorySource(bytes), a)));
        ASSERT_EQ(a.comment.size(), length);
        const auto at = static_cast<std::size_t>(a.comment_length_offset());
        ASSERT_EQ(at + 2 + length, bytes.size());
        EXPECT_EQ(bytes[at] | (bytes[at + 1] << 8), static_cast<int>(length));
        EXPECT_EQ(at, static_cast<std::size_t>(a.end_record_offset) + 20);
    }
}

// ---------------------------------------------------------------------------------------------
// Layout: every byte of an archive belongs to one record.

// One record (header and data) of an archive that holds it alone.
Bytes lone_record(const std::string& name, std::string_view data) {
    ZipBuilder b;
    b.add(name, data);
    const Bytes a = b.build();
    return slice(a, 0, layout_of(a).central);
}

// An archive that is good but for the bytes at from..to, which no record accounts for.
struct WithGap {
    Bytes good;
    Bytes archive;
    std::size_t from = 0;
    std::size_t to = 0;
};

WithGap inserted(const Bytes& good, std::size_t at, const Bytes& bytes) {
    return {good, splice(good, at, 0, bytes), at, at + bytes.size()};
}

struct GapCase {
    const char* name;
    std::function<WithGap()> make;
    const char* where;  // the region between which records the bytes lie
    friend void PrintTo(const GapCase& c, std::ostream* os) { *os << c.name; }
};

std::vector<GapCase> gap_cases() {
    const Bytes junk = bytes_of("junk");
    return {
        {"OldCentralDirectoryBeforeTheCentralDirectory",
         [] {
             // What an archive rewritten in place may leave: a central directory (and end
             // record) that name another file.
             const Bytes good = base().build();
             ZipBuilder older;
             older.add("old.exe", "an older release of the program");
             const Bytes o = older.build();
             return inserted(good, layout_of(good).central,
                             slice(o, layout_of(o).central, o.size()));
         },
         "between entry 2 \"second.txt\" and the central directory"},
        {"UnlistedEntryBetweenListedOnes",
         [] {
             const Bytes good = base().build();
             return inserted(good, layout_of(good).local(1, good),
                             lone_record("hidden.exe", "what a streaming reader would unpack"));
         },
         "between entry 1 \"first.txt\" and entry 2 \"second.txt\""},
        {"UnlistedEntryFirst",
         [] {
             const Bytes good = base().build();
             return inserted(good, 0, lone_record("hidden.exe", "unpacked first by a stream"));
         },
         "between the start of the archive and entry 1 \"first.txt\""},
        {"BytesAfterADataDescriptor",
         [junk] {
             ZipBuilder b = base();
             b.entries[0].descriptor = true;
             const Bytes good = b.build();
             return inserted(good, layout_of(good).local(1, good), junk);
         },
         "between entry 1 \"first.txt\" and entry 2 \"second.txt\""},
        {"BytesAfterTheLastDescriptor",
         [junk] {
             ZipBuilder b = base();
             b.entries[1].descriptor = true;
             const Bytes good = b.build();
             return inserted(good, layout_of(good).central, junk);
         },
         "between entry 2 \"second.txt\" and the central directory"},
        {"BytesBeforeTheEndRecord",
         [junk] {
             const Bytes good = base().build();
             return inserted(good, layout_of(good).end_record, junk);
         },
         "between the central directory and the end record"},
        {"BytesBeforeTheZip64EndRecord",
         [junk] {
             const Bytes plain = base().build();
             const std::size_t at = layout_of(plain).end_record;
             return WithGap{with_zip64_records(plain, {}, {}), with_zip64_records(plain, junk, {}),
                            at, at + junk.size()};
         },
         "between the central directory and the ZIP64 end record"},
        {"BytesBeforeTheZip64Locator",
         [junk] {
             const Bytes plain = base().build();
             const std::size_t at = layout_of(plain).end_record + 56;
             return WithGap{with_zip64_records(plain, {}, {}), with_zip64_records(plain, {}, junk),
                            at, at + junk.size()};
         },
         "between the ZIP64 end record and its locator"},
        {"BytesBetweenTheZip64LocatorAndTheEndRecord",
         [junk] {
             // The locator is no longer where it must be, so neither ZIP64 record counts.
             const Bytes plain = base().build();
             const std::size_t at = layout_of(plain).end_record;
             return WithGap{with_zip64_records(plain, {}, {}),
                            with_zip64_records(plain, {}, {}, junk), at,
                            at + 56 + 20 + junk.size()};
         },
         "between the central directory and the end record"},
    };
}

class UnaccountedBytes : public ::testing::TestWithParam<GapCase> {};

TEST_P(UnaccountedBytes, AreRefusedWithTheirOffsets) {
    const WithGap g = GetParam().make();
    ZipArchive a;
    Status read = read_archive(MemorySource(g.good), a);
    ASSERT_TRUE(read.ok()) << "the archive without the bytes: " << read.message();
    read = read_archive(MemorySource(g.archive), a);
    ASSERT_FALSE(read.ok());
    const std::string want = std::to_string(g.to - g.from) + " bytes at offsets " +
                             std::to_string(g.from) + ".." + std::to_string(g.to - 1) + " " +
                             GetParam().where + " belong to no record";
    EXPECT_NE(read.message().find(want), std::string::npos)
        << read.message() << "\nwanted: " << want;
    // Bytes behind the central directory's start are seen in the end alone too.
    const Status end = read_directory(MemorySource(g.archive), a);
    ASSERT_TRUE(is_ok(read_archive(MemorySource(g.good), a)));
    if (g.from > a.central_offset) {
        EXPECT_EQ(end.message(), read.message());
    } else {
        EXPECT_TRUE(end.ok()) << end.message();
    }

    TempDir tmp;
    write_file(tmp.path() / "g.zip", g.archive);
    const fs::path dest = tmp.path() / "run";
    write_file(dest / "first.txt", "the old first file");
    const Snapshot before = snapshot(dest);
    EXPECT_EQ(extract_archive((tmp.path() / "g.zip").string(), dest.string()), 0);
    EXPECT_EQ(snapshot(dest), before) << describe(snapshot(dest));
}

INSTANTIATE_TEST_SUITE_P(Cases, UnaccountedBytes, ::testing::ValuesIn(gap_cases()),
                         [](const auto& p) { return std::string(p.param.name); });

// Data descriptors come with or without their signature, with 4- or 8-byte sizes. An empty
// entry's short form is also the start of its long one: where the next record begins decides.
TEST(ZipReader, EveryDescriptorFormEndsItsRecord) {
    struct Form {
        const char* name;
        bool signature;
        bool wide;
    };
    for (const Form form :
         {Form{"signature, 4-byte sizes", true, false}, Form{"signature, 8-byte sizes", true, true},
          Form{"no signature, 4-byte sizes", false, false},
          Form{"no signature, 8-byte sizes", false, true}}) {
        for (const bool empty_last : {false, true}) {
            SCOPED_TRACE(std::string(form.name) + (empty_last ? ", empty entry last" : ""));
            ZipBuilder b;
            b.add("a.txt", "alpha", 0).descriptor = true;
            b.add(empty_last ? "c.txt" : "empty.txt", empty_last ? "gamma gamma gamma" : "",
                  empty_last ? 8 : 0)
                .descriptor = true;
            b.add(empty_last ? "empty.txt" : "c.txt", empty_last ? "" : "gamma gamma gamma",
                  empty_last ? 0 : 8)
                .descriptor = true;
            Bytes bytes = b.build();
            ZipArchive a;
            ASSERT_TRUE(is_ok(read_archive(MemorySource(bytes), a)));
            // Each descriptor rewritten in the form, from the last so that earlier ones stay put.
            for (std::size_t i = a.entries.size(); i-- > 0;) {
                const ZipEntry& e = a.entries[i];
                Bytes d;
                if (form.signature) {
                    ZipBuilder::u32(d, 0x08074b50);
                }
                ZipBuilder::u32(d, e.crc32);
                for (const std::uint64_t size : {e.compressed_size, e.uncompressed_size}) {
                    ZipBuilder::u32(d, static_cast<std::uint32_t>(size));
                    if (form.wide) {
                        ZipBuilder::u32(d, 0);
                    }
                }
                bytes = splice(bytes, static_cast<std::size_t>(e.data_offset + e.compressed_size),
                               16, d);
            }
            const Status read = read_archive(MemorySource(bytes), a);
            ASSERT_TRUE(read.ok()) << read.message();
            for (std::size_t i = 0; i < a.entries.size(); ++i) {
                const ZipEntry& e = a.entries[i];
                const std::uint64_t next =
                    i + 1 < a.entries.size() ? a.entries[i + 1].local_offset : a.central_offset;
                EXPECT_EQ(e.record_end, next) << e.stored_name;
                std::string data;
                ASSERT_TRUE(is_ok(decode_entry(MemorySource(bytes), e, [&](auto piece) {
                    data.append(piece.begin(), piece.end());
                    return Status();
                })));
                EXPECT_EQ(data, b.entries[i].data.empty() ? std::string()
                                                          : std::string(b.entries[i].data.begin(),
                                                                        b.entries[i].data.end()));
            }
        }
    }
}

TEST(ZipReader, DotComponentsMeanNothing) {
    ZipEntry e;
    e.stored_name = "./bin/./a.txt";
    std::vector<std::string> parts;
    ASSERT_TRUE(is_ok(entry_components(e, parts)));
    EXPECT_EQ(parts, (std::vector<std::string>{"bin", "a.txt"}));
    e.stored_name = "./";
    ASSERT_TRUE(is_ok(entry_components(e, parts)));
    EXPECT_TRUE(parts.empty());
    e.stored_name = "COM10.txt";  // only COM1..COM9 are devices
    EXPECT_TRUE(is_ok(entry_components(e, parts)));
    e.stored_name = "console.txt";
    EXPECT_TRUE(is_ok(entry_components(e, parts)));
}

}  // namespace
}  // namespace zr::install
