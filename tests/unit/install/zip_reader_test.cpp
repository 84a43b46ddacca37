#include <gtest/gtest.h>

#include "install/entry_names.h"
#include "install/extraction.h"
#include "install/zip_archive.h"
#include "support.h"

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
}

INSTANTIATE_TEST_SUITE_P(
    Tools, RealMakers,
    ::testing::Values(
        MakerCase{"InfoZip", "zip -qr %s ."},
        // Streamed to a pipe: every entry has a data descriptor and zero sizes up front.
        MakerCase{"InfoZipStreamed", "zip -qr - . | cat > %s"},
        MakerCase{"InfoZipFileDescriptors", "zip -qr -fd %s ."},
        MakerCase{"SevenZip", "7z a -tzip %s ."}, MakerCase{"Bsdtar", "bsdtar -a -cf %s ."},
        MakerCase{
            "PythonZip64",
            "python3 -c \"import zipfile,os,sys\n"
            "with zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_DEFLATED,allowZip64=True) as z:\n"
            "  for d,ds,fs in os.walk('.'):\n"
            "    if d!='.': z.mkdir(d[2:])\n"
            "    for f in fs:\n"
            "      p=os.path.join(d,f)\n"
            "      with open(p,'rb') as i, z.open(p[2:],'w',force_zip64=True) as o: "
            "o.write(i.read())\n\" %s"},
        MakerCase{"PythonStreamed",
                  "python3 -c \"import zipfile,os,sys\n"
                  "class W:\n"
                  "  def __init__(s,f): s.f=f\n"
                  "  def write(s,b): return s.f.write(b)\n"
                  "  def flush(s): s.f.flush()\n"
                  "with open(sys.argv[1],'wb') as raw, "
                  "zipfile.ZipFile(W(raw),'w',zipfile.ZIP_DEFLATED) as z:\n"
                  "  for d,ds,fs in os.walk('.'):\n"
                  "    if d!='.': z.write(d,d[2:])\n"
                  "    for f in fs:\n"
                  "      p=os.path.join(d,f); z.write(p,p[2:])\n\" %s"}),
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
    ASSERT_TRUE(read_archive(MemorySource(bytes), a));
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
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileArchives, ::testing::ValuesIn(hostile_cases()),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(ZipReader, PiecesOfAValidArchiveAreRefusedNotOverread) {
    const Bytes full = base().build();
    for (std::size_t n = 0; n < full.size(); ++n) {
        const Bytes part(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
        ZipArchive a;
        EXPECT_FALSE(read_archive(MemorySource(part), a)) << n;
    }
    ZipArchive a;
    ASSERT_TRUE(read_archive(MemorySource(full), a));
    EXPECT_EQ(a.entries.size(), 2u);
    EXPECT_EQ(a.entries[1].stored_name, "second.txt");
}

TEST(ZipReader, DotComponentsMeanNothing) {
    ZipEntry e;
    e.stored_name = "./bin/./a.txt";
    std::vector<std::string> parts;
    ASSERT_TRUE(entry_components(e, parts));
    EXPECT_EQ(parts, (std::vector<std::string>{"bin", "a.txt"}));
    e.stored_name = "./";
    ASSERT_TRUE(entry_components(e, parts));
    EXPECT_TRUE(parts.empty());
    e.stored_name = "COM10.txt";  // only COM1..COM9 are devices
    EXPECT_TRUE(entry_components(e, parts));
    e.stored_name = "console.txt";
    EXPECT_TRUE(entry_components(e, parts));
}

}  // namespace
}  // namespace zr::install
