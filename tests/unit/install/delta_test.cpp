#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "../../status_assert.h"
#include "delta_support.h"
#include "install/delta.h"
#include "zip_layout.h"

namespace zr::install {
namespace {

using namespace zr::test;
using namespace zr::pack;  // signed packages made as the maker makes them

Bytes noise(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (std::size_t i = 0; i < n; i += 4) {
        const std::uint32_t v = rng();
        for (std::size_t k = 0; k < 4 && i + k < n; ++k) {
            b[i + k] = static_cast<std::uint8_t>(v >> (8 * k));
        }
    }
    return b;
}

std::string text_of(std::size_t lines, const std::string& word) {
    std::string t;
    for (std::size_t i = 0; i < lines; ++i) {
        t += word + " line " + std::to_string(i) + "\n";
    }
    return t;
}

struct Maker {
    const char* name;
    const char* command;  // %s: the archive, run inside the release folder
    // Whether an unchanged entry's local header comes from the kept package too: its local extra
    // field is empty or the central one's, and the central one does not change between releases.
    enum class Headers : std::uint8_t { kCopied, kFetched, kEither } headers;
};
using enum Maker::Headers;

// Each folder and file in sorted order, deflated; folders: how a folder goes in, file: a file p.
#define ZR_PY_PACK(folders, file)                                        \
    "python3 -c \"import zipfile,os,sys\n"                               \
    "with zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_DEFLATED) as z:\n" \
    "  for d,ds,fs in sorted(os.walk('.')):\n" folders                   \
    "    for f in sorted(fs):\n"                                         \
    "      p=os.path.join(d,f)\n" file "\" %s"
#define ZR_PY_FOLDER "    if d!='.': z.mkdir(d[2:])\n"
#define ZR_PY_WRITE "      z.write(p,p[2:])\n"
#define ZR_PY_ZIP64 \
    "      with open(p,'rb') as i, z.open(p[2:],'w',force_zip64=True) as o: o.write(i.read())\n"

const Maker kMakers[] = {
    {"Python", ZR_PY_PACK(ZR_PY_FOLDER, ZR_PY_WRITE), kCopied},
    // Every local header holds a ZIP64 field that the central one does not.
    {"PythonZip64", ZR_PY_PACK(ZR_PY_FOLDER, ZR_PY_ZIP64), kFetched},
    {"SevenZip", "7z a -tzip -mcu=on %s . >/dev/null", kCopied},
    {"InfoZipWithoutExtras", "zip -qrX %s .", kCopied},
    // Info-ZIP's local "UT" field holds the access time, which the central one lacks.
    {"InfoZip", "zip -qr %s .", kFetched},
    // Streamed: every entry has a data descriptor.
    {"InfoZipStreamed", "zip -qrX - . | cat > %s", kCopied},
    // Its extra fields, local and central, hold the change time in seconds, which a copy of the
    // folder changes unless it is made in the same second.
    {"Bsdtar", "bsdtar -a -cf %s .", kEither},
};

void pack(const Maker& maker, const fs::path& folder, const fs::path& archive) {
    char cmd[2048];
    std::snprintf(cmd, sizeof cmd, maker.command, archive.c_str());
    sh("cd " + quote(folder) + " && (" + cmd + ")");
}

// Release 1: a program and its libraries (incompressible, each more than the merge gap), texts;
// release 2 is a copy (times kept) with one library changed, a file added, one removed, one
// renamed.
struct Releases {
    fs::path one, two;
    std::set<std::string> changed;    // entries of release 2 whose bytes are new
    std::set<std::string> unchanged;  // large entries that release 2 keeps as they were
};

Releases make_releases(const fs::path& root) {
    Releases r{root / "r1", root / "r2", {}, {}};
    write_file(r.one / "app.exe", noise(150000, 1));
    for (int i = 1; i <= 8; ++i) {
        write_file(r.one / "bin" / ("lib" + std::to_string(i) + ".dll"),
                   noise(70000 + 1000 * i, 10 + i));
    }
    write_file(r.one / "data" / "readme.txt", text_of(2000, "readme"));
    write_file(r.one / "data" / "old.txt", text_of(300, "old"));
    write_file(r.one / "data" / "name1.dat", noise(80000, 30));
    write_file(r.one / "tiny.txt", "tiny");
    sh("cp -a " + quote(r.one) + " " + quote(r.two));
    write_file(r.two / "bin" / "lib3.dll", noise(73000, 99));
    write_file(r.two / "data" / "new.dat", noise(75000, 98));
    fs::remove(r.two / "data" / "old.txt");
    fs::rename(r.two / "data" / "name1.dat", r.two / "data" / "name2.dat");
    r.changed = {"bin/lib3.dll", "data/new.dat", "data/name2.dat"};
    r.unchanged = {"app.exe",      "bin/lib1.dll", "bin/lib2.dll", "bin/lib4.dll",
                   "bin/lib5.dll", "bin/lib6.dll", "bin/lib7.dll", "bin/lib8.dll"};
    return r;
}

// bsdtar names entries "./x"; the others "x".
std::string plain_name(std::string name) {
    return name.starts_with("./") ? name.substr(2) : name;
}

class RealMakers : public ::testing::TestWithParam<Maker> {};

TEST_P(RealMakers, TwoReleasesRebuildByteForByteFetchingOnlyWhatChanged) {
    const Maker& maker = GetParam();
    TempDir tmp;
    const Releases r = make_releases(tmp.path());
    pack(maker, r.one, tmp.path() / "one.zip");
    pack(maker, r.two, tmp.path() / "two.zip");
    const Bytes kept = signed_package(tmp.path() / "one.zip", "1.0.0.0");
    const Bytes served = signed_package(tmp.path() / "two.zip", "2.0.0.0");
    write_file(tmp.path() / "kept.zip", kept);

    const DeltaRun run = run_delta(tmp.path() / "kept.zip", served, test_keys());
    ASSERT_TRUE(run.opened.ok()) << run.opened.message();
    ASSERT_EQ(run.reading.verdict, EndVerdict::kPlan) << run.reading.why.message();
    EXPECT_TRUE(run.proof.ok()) << run.proof.message();
    EXPECT_EQ(run.rebuilt, served);
    EXPECT_EQ(run.reading.plan.end.version, "2.0.0.0");
    EXPECT_EQ(run.reading.plan.end.size, served.size());

    // Entry by entry, from the same planning the download ran.
    ZipArchive kept_archive, fresh;
    ASSERT_TRUE(is_ok(read_archive(MemorySource(kept), kept_archive)));
    ASSERT_TRUE(is_ok(read_archive(MemorySource(served), fresh)));
    EXPECT_EQ(run.reading.plan.end.entries, fresh.entries.size());
    const DeltaOutline o = plan_from_package(kept_archive, MemorySource(served), test_keys());
    ASSERT_EQ(o.entries.size(), fresh.entries.size());
    const std::uint64_t end_from = run.reading.plan.pieces.back().offset;
    std::uint64_t changed_bytes = 0;
    for (std::size_t i = 0; i < fresh.entries.size(); ++i) {
        const ZipEntry& e = fresh.entries[i];
        const std::string name = plain_name(e.stored_name);
        const PlannedEntry& p = o.entries[i];
        SCOPED_TRACE(name);
        EXPECT_EQ(p.copied + p.fetched, e.record_end - e.local_offset);
        if (r.changed.count(name)) {
            EXPECT_EQ(p.copied, 0u);
            changed_bytes += p.fetched;
        } else if (r.unchanged.count(name) && e.record_end <= end_from) {
            // Large enough never to be merged into a request.
            const std::uint64_t record = e.record_end - e.local_offset;
            const std::uint64_t data = e.record_end - e.data_offset;
            if (maker.headers == kEither) {
                EXPECT_TRUE(p.copied == record || p.copied == data) << p.copied;
            } else {
                EXPECT_EQ(p.copied, maker.headers == kCopied ? record : data);
            }
        }
    }
    // The changed entries, the end, and what lies less than the merge gap between requests.
    EXPECT_LE(run.sent, changed_bytes + download::kEndRequest +
                            run.reading.plan.requests * download::kMergeGap);
    EXPECT_LT(run.sent * 3, served.size());
    EXPECT_EQ(run.requests, 1 + run.reading.plan.requests);
}

INSTANTIATE_TEST_SUITE_P(Tools, RealMakers, ::testing::ValuesIn(kMakers),
                         [](const auto& p) { return std::string(p.param.name); });

// One file of 2000 changed: the central directory is longer than the end's 64 KiB, so the rest
// of it is asked for; then one request for the one record.
TEST(Delta, OneFileOf2000ChangedTakesTheRestOfTheDirectoryThenOneRequest) {
    TempDir tmp;
    const fs::path one = tmp.path() / "r1";
    for (int i = 0; i < 2000; ++i) {
        write_file(one / ("d" + std::to_string(i / 100)) / ("file" + std::to_string(i) + ".bin"),
                   noise(1000, static_cast<std::uint32_t>(i)));
    }
    const fs::path two = tmp.path() / "r2";
    sh("cp -a " + quote(one) + " " + quote(two));
    write_file(two / "d7" / "file777.bin", noise(1000, 123456));
    // Files only: a folder entry made now would have another time in each package.
    const Maker files{"PythonFiles", ZR_PY_PACK("", ZR_PY_WRITE), kCopied};
    pack(files, one, tmp.path() / "one.zip");
    pack(files, two, tmp.path() / "two.zip");
    write_file(tmp.path() / "kept.zip", signed_package(tmp.path() / "one.zip", "1.0.0.0"));
    const Bytes served = signed_package(tmp.path() / "two.zip");
    ZipArchive fresh;
    ASSERT_TRUE(is_ok(read_archive(MemorySource(served), fresh)));
    ASSERT_GT(served.size() - fresh.central_offset, download::kEndRequest);

    const DeltaRun run = run_delta(tmp.path() / "kept.zip", served, test_keys());
    ASSERT_EQ(run.reading.verdict, EndVerdict::kPlan) << run.reading.why.message();
    EXPECT_TRUE(run.proof.ok()) << run.proof.message();
    EXPECT_EQ(run.rebuilt, served);
    ASSERT_EQ(run.end_asked.size(), 2u);
    EXPECT_EQ(run.end_asked[1], fresh.central_offset);
    EXPECT_EQ(run.reading.plan.requests, 1u);
    EXPECT_EQ(run.reading.plan.fetched_entries, 1u);
    EXPECT_EQ(run.reading.plan.copied_entries, fresh.entries.size() - 1);
    const auto changed = std::find_if(fresh.entries.begin(), fresh.entries.end(),
                                      [](auto& e) { return e.stored_name == "d7/file777.bin"; });
    ASSERT_NE(changed, fresh.entries.end());
    EXPECT_EQ(run.sent, (served.size() - fresh.central_offset) +
                            (changed->record_end - changed->local_offset));
}

// Every file changed, or the same files packed in another order.
TEST(Delta, EveryFileChangedFetchesTheWholePackageAndAnotherOrderCopiesEveryFile) {
    TempDir tmp;
    const Releases r = make_releases(tmp.path());
    pack(kMakers[0], r.one, tmp.path() / "one.zip");
    write_file(tmp.path() / "kept.zip", signed_package(tmp.path() / "one.zip", "1.0.0.0"));

    const fs::path all = tmp.path() / "all";
    sh("cp -a " + quote(r.one) + " " + quote(all));
    std::uint32_t seed = 500;
    for (const auto& e : fs::recursive_directory_iterator(all)) {
        if (e.is_regular_file()) {
            write_file(e.path(), noise(static_cast<std::size_t>(e.file_size()), ++seed));
        }
    }
    pack(kMakers[0], all, tmp.path() / "all.zip");
    DeltaRun run =
        run_delta(tmp.path() / "kept.zip", signed_package(tmp.path() / "all.zip"), test_keys());
    EXPECT_EQ(run.reading.verdict, EndVerdict::kWhole);
    EXPECT_NE(run.reading.why.message().find("more than half"), std::string::npos)
        << run.reading.why.message();
    EXPECT_TRUE(run.reading.end_known);
    EXPECT_EQ(run.reading.plan.end.version, "2.0.0.0");

    // Reversed: every record elsewhere, each one still copied.
    sh("cd " + quote(r.one) +
       " && python3 -c \"import zipfile,os,sys\n"
       "names=sorted(os.path.join(d,f)[2:] for d,ds,fs in os.walk('.') for f in fs)\n"
       "with zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_DEFLATED) as z:\n"
       "  [z.write(n) for n in reversed(names)]\n\" " +
       quote(tmp.path() / "reversed.zip"));
    const Bytes served = signed_package(tmp.path() / "reversed.zip");
    run = run_delta(tmp.path() / "kept.zip", served, test_keys());
    ASSERT_EQ(run.reading.verdict, EndVerdict::kPlan) << run.reading.why.message();
    EXPECT_TRUE(run.proof.ok()) << run.proof.message();
    EXPECT_EQ(run.rebuilt, served);
    EXPECT_EQ(run.reading.plan.requests, 0u);
    EXPECT_EQ(run.sent, download::kEndRequest);
}

// ---------------------------------------------------------------------------------------------
// The kept package.

class KeptPackage : public ::testing::Test {
  protected:
    void SetUp() override {
        const Releases r = make_releases(tmp.path());
        pack(kMakers[0], r.one, tmp.path() / "one.zip");
        pack(kMakers[0], r.two, tmp.path() / "two.zip");
        kept = signed_package(tmp.path() / "one.zip", "1.0.0.0");
        served = signed_package(tmp.path() / "two.zip");
        ASSERT_TRUE(is_ok(read_archive(MemorySource(kept), kept_archive)));
    }
    DeltaRun run_with(const Bytes& k) {
        write_file(tmp.path() / "kept.zip", k);
        return run_delta(tmp.path() / "kept.zip", served, test_keys());
    }
    const ZipEntry& entry(const std::string& name) const {
        return *std::find_if(kept_archive.entries.begin(), kept_archive.entries.end(),
                             [&](const ZipEntry& e) { return e.stored_name == name; });
    }
    TempDir tmp;
    Bytes kept, served;
    ZipArchive kept_archive;
};

TEST_F(KeptPackage, MissingOrRefusedByTheReaderGivesNoDelta) {
    DeltaRun run = run_delta(tmp.path() / "none.zip", served, test_keys());
    EXPECT_FALSE(run.opened.ok());
    EXPECT_EQ(run.requests, 0u);
    run = run_with(Bytes(kept.begin(), kept.end() - 100));
    EXPECT_FALSE(run.opened.ok());
    // The central header's CRC of one entry no longer agrees with its local header.
    Bytes crc = kept;
    const std::size_t field = static_cast<std::size_t>(kept_archive.central_offset) + 16;
    crc[field] ^= 1;
    run = run_with(crc);
    EXPECT_FALSE(run.opened.ok());
    EXPECT_EQ(run.requests, 0u);
}

// The reader does not decode the data: a flipped byte in it is copied, and the proof refuses the
// result.
TEST_F(KeptPackage, AByteFlippedInCopiedDataFailsTheProof) {
    const ZipEntry& e = entry("bin/lib5.dll");
    Bytes flipped = kept;
    flipped[static_cast<std::size_t>(e.data_offset + e.compressed_size / 2)] ^= 0x40;
    const DeltaRun run = run_with(flipped);
    ASSERT_TRUE(run.opened.ok()) << run.opened.message();
    ASSERT_EQ(run.reading.verdict, EndVerdict::kPlan) << run.reading.why.message();
    EXPECT_FALSE(run.proof.ok());
    EXPECT_EQ(run.proof.kind(), ErrorKind::kSignature);
    EXPECT_NE(run.rebuilt, served);
    EXPECT_TRUE(run_with(kept).proven());
}

// ---------------------------------------------------------------------------------------------
// Hostile ends: a server's file that is not the maker's package. Each is refused when the end is
// read, or its rebuilt file fails the proof: never a file that passes it but differs.

// Stored entries of incompressible bytes, named e0.bin..; the ones in `fresh` get new bytes.
ZipBuilder stored_package(std::size_t count, std::size_t size, const std::set<std::size_t>& fresh,
                          std::uint32_t seed = 0) {
    ZipBuilder b;
    for (std::size_t i = 0; i < count; ++i) {
        auto& e = b.add("e" + std::to_string(i) + ".bin", "", 0);
        e.data = noise(size, static_cast<std::uint32_t>(i) + (fresh.count(i) ? 7777 + seed : 0));
    }
    return b;
}

struct HostileEnd {
    const char* name;
    std::function<Bytes(const Bytes& good, const TempDir& tmp)> make;
    // Refused when the end is read, with this in the reason; else by the proof.
    const char* refusal;
};

// The good package, stripped of its signature, changed, and signed again by the test key: a
// server that holds a package of the maker's that the reader would refuse.
Bytes signed_again(const Bytes& good, const TempDir& tmp,
                   const std::function<void(Bytes&)>& change) {
    Bytes a = good;
    EXPECT_TRUE(is_ok(strip_comment(a)));
    change(a);
    return signed_as_it_is(std::move(a), tmp);
}

// Entries 1 and 2, as long as each other, each pointing at the other's record.
void swap_offsets(Bytes& a) {
    const Layout l = layout_of(a);
    const std::uint32_t one = get32(a, l.local_fields[1]);
    put32(a, l.local_fields[1], get32(a, l.local_fields[2]));
    put32(a, l.local_fields[2], one);
}

std::vector<HostileEnd> hostile_ends() {
    return {
        {"TruncatedBy1", [](const Bytes& g, auto&) { return Bytes(g.begin(), g.end() - 1); },
         "end record"},
        {"TruncatedToTheEndRecord",
         [](const Bytes& g, auto&) {
             return Bytes(g.begin(),
                          g.begin() + static_cast<std::ptrdiff_t>(layout_of(g).end_record) + 10);
         },
         "end record"},
        {"BytesAfterTheComment",
         [](const Bytes& g, auto&) {
             Bytes a = g;
             a.push_back(0);
             return a;
         },
         "end record"},
        {"LocalOffsetPastTheDirectory",
         [](const Bytes& g, auto&) {
             Bytes a = g;
             const Layout l = layout_of(a);
             put32(a, l.local_fields[1], static_cast<std::uint32_t>(l.central + 5));
             return a;
         },
         "no room"},
        {"TwoEntriesOneRecord",
         [](const Bytes& g, auto&) {
             Bytes a = g;
             const Layout l = layout_of(a);
             put32(a, l.local_fields[2], get32(a, l.local_fields[1]));
             return a;
         },
         "no room"},
        {"FirstRecordNotAtTheStart",
         [](const Bytes& g, auto&) {
             Bytes a = g;
             put32(a, layout_of(a).local_fields[0], 7);
             return a;
         },
         "before the first record"},
        {"OffsetShortensARecord",
         [](const Bytes& g, auto&) {
             Bytes a = g;
             const Layout l = layout_of(a);
             put32(a, l.local_fields[3], get32(a, l.local_fields[3]) - 1);
             return a;
         },
         "no room"},
        // Plausible offsets: only the proof can tell, also when the maker's key signed them.
        {"OffsetsSwapped",
         [](const Bytes& g, auto&) {
             Bytes a = g;
             swap_offsets(a);
             return a;
         },
         nullptr},
        {"OffsetsSwappedAndSignedAgain",
         [](const Bytes& g, const TempDir& tmp) { return signed_again(g, tmp, swap_offsets); },
         nullptr},
        {"DirectoryLargerThanAnnounced",
         [](const Bytes& g, auto&) {
             Bytes a = g;
             const std::size_t at = layout_of(a).end_record + 12;
             put32(a, at, get32(a, at) - 46);
             return a;
         },
         "central directory"},
        {"FewerEntriesThanTheDirectoryHolds",
         [](const Bytes& g, auto&) {
             Bytes a = g;
             const std::size_t at = layout_of(a).end_record;
             a[at + 8] -= 1;
             a[at + 10] -= 1;
             return a;
         },
         "central directory"},
        {"DirectoryOffsetLies",
         [](const Bytes& g, auto&) {
             Bytes a = g;
             const std::size_t at = layout_of(a).end_record + 16;
             put32(a, at, get32(a, at) + 1);
             return a;
         },
         "central directory"},
        {"Zip64LocatorOutsideTheArchive",
         [](const Bytes& g, auto&) {
             // A locator that points far behind the end of the file.
             Bytes a = with_zip64_records(g, {}, {});
             put32(a, layout_of(g).end_record + 56 + 8, 0x7ffffff0);
             return a;
         },
         "ZIP64"},
        {"DuplicateNames",
         [](const Bytes& g, const TempDir& tmp) {
             // e2.bin becomes a second e1.bin, in the directory and in its local header.
             return signed_again(g, tmp, [](Bytes& a) {
                 const Layout l = layout_of(a);
                 a[l.local_fields[2] + 4 + 1] = '1';
                 a[l.local(2, a) + 30 + 1] = '1';
             });
         },
         "two entries named"},
        {"TrustedCommentChanged",
         [](const Bytes& g, auto&) {
             Bytes a = g;
             const std::size_t at = std::string(a.begin(), a.end()).rfind("version=2");
             a[at + 8] = '9';
             return a;
         },
         "trusted comment"},
        {"SignatureLineChanged",
         [](const Bytes& g, auto&) {
             Bytes a = g;
             const std::string s(a.begin(), a.end());
             const std::size_t line = s.find('\n', s.rfind("untrusted comment:")) + 20;
             a[line] = a[line] == 'A' ? 'B' : 'A';
             return a;
         },
         "signature"},
        {"SignedByAnotherKey",
         [](const Bytes& g, const TempDir& tmp) {
             Bytes a = g;
             EXPECT_TRUE(is_ok(strip_comment(a)));
             write_file(tmp.path() / "other.zip", a);
             EXPECT_TRUE(is_ok(embed_signature(
                 a, minisign(tmp.path() / "other.zip", "version=2.0.0.0", "other.key"))));
             return a;
         },
         "not one of the trusted keys"},
        {"Unsigned",
         [](const Bytes& g, auto&) {
             Bytes a = g;
             EXPECT_TRUE(is_ok(strip_comment(a)));
             return a;
         },
         "not signed"},
        // A good signature of another archive in front of these bytes.
        {"SignatureOfAnotherRelease",
         [](const Bytes& g, const TempDir& tmp) {
             Bytes other = stored_package(40, 20000, {5}, 1).build();
             const Bytes o = signed_bytes(other, tmp);
             ZipArchive oa;
             EXPECT_TRUE(is_ok(read_archive(MemorySource(o), oa)));
             Bytes a = g;
             EXPECT_TRUE(is_ok(strip_comment(a)));
             EXPECT_TRUE(is_ok(embed_signature(a, oa.comment)));
             return a;
         },
         nullptr},
    };
}

class HostileEnds : public ::testing::TestWithParam<HostileEnd> {};

TEST_P(HostileEnds, AreRefusedAtTheEndOrByTheProof) {
    const HostileEnd& h = GetParam();
    TempDir tmp;
    write_file(tmp.path() / "kept.zip", signed_bytes(stored_package(40, 20000, {}).build(), tmp));
    const Bytes good = signed_bytes(stored_package(40, 20000, {5, 30}).build(), tmp);
    const DeltaRun fine = run_delta(tmp.path() / "kept.zip", good, test_keys());
    ASSERT_TRUE(fine.proven()) << fine.reading.why.message() << fine.proof.message();

    const Bytes served = h.make(good, tmp);
    ASSERT_NE(served, good);
    const DeltaRun run = run_delta(tmp.path() / "kept.zip", served, test_keys());
    if (h.refusal) {
        EXPECT_EQ(run.reading.verdict, EndVerdict::kWhole);
        EXPECT_NE(run.reading.why.message().find(h.refusal), std::string::npos)
            << run.reading.why.message();
    } else {
        EXPECT_EQ(run.reading.verdict, EndVerdict::kPlan) << run.reading.why.message();
        EXPECT_FALSE(run.proof.ok());
    }
    // Whatever passes the proof is the server's file, byte for byte.
    if (run.proven()) {
        EXPECT_EQ(run.rebuilt, served);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileEnds, ::testing::ValuesIn(hostile_ends()),
                         [](const auto& p) { return std::string(p.param.name); });

// A long comment puts the end record at the start of the end held, with ZIP64 records and the
// directory before it: each round asks for the next record back, and the third does not come.
TEST(Delta, AnEndThatAsksForMoreAThirdTimeIsRefused) {
    ZipBuilder b = stored_package(4, 70000, {});
    Bytes a = with_zip64_records(b.build(), {}, {});
    // The comment puts the end record 10 bytes into the end held, the locator before it.
    const std::size_t comment = download::kEndRequest - 32;
    a[a.size() - 2] = static_cast<std::uint8_t>(comment);
    a[a.size() - 1] = static_cast<std::uint8_t>(comment >> 8);
    a.insert(a.end(), comment, 'c');
    {
        ZipArchive check;
        const Status read = read_archive(MemorySource(a), check);
        ASSERT_TRUE(read.ok()) << read.message();
    }
    TempDir tmp;
    write_file(tmp.path() / "kept.zip", signed_bytes(b.build(), tmp));
    const DeltaRun run = run_delta(tmp.path() / "kept.zip", a, test_keys());
    EXPECT_EQ(run.reading.verdict, EndVerdict::kWhole);
    EXPECT_NE(run.reading.why.message().find("after 3 requests"), std::string::npos)
        << run.reading.why.message();
    const std::uint64_t end_record = a.size() - 22 - comment;
    ASSERT_EQ(run.end_asked.size(), 3u);
    EXPECT_EQ(run.end_asked[1], end_record - 20);       // the locator
    EXPECT_EQ(run.end_asked[2], end_record - 20 - 56);  // the ZIP64 end record
}

// The download holds at most kMaxEndBytes of the end: a ZIP64 end record whose extensible data
// would take more is not asked for, though the reader takes the archive.
TEST(Delta, AnEndLongerThanTheDownloadHoldsIsRefused) {
    TempDir tmp;
    const ZipBuilder b = stored_package(4, 70000, {});
    write_file(tmp.path() / "kept.zip", signed_bytes(b.build(), tmp));
    const Bytes plain = b.build();
    const std::size_t record = layout_of(plain).end_record;
    const Bytes data(static_cast<std::size_t>(download::kMaxEndBytes), 'x');
    Bytes a = with_zip64_records(plain, {}, data);
    put32(a, record + 4, static_cast<std::uint32_t>(44 + data.size()));  // what follows the field
    {
        ZipArchive check;
        const Status read = read_archive(MemorySource(a), check);
        ASSERT_TRUE(read.ok()) << read.message();
    }
    const DeltaRun run = run_delta(tmp.path() / "kept.zip", signed_bytes(a, tmp), test_keys());
    EXPECT_EQ(run.reading.verdict, EndVerdict::kWhole);
    EXPECT_NE(run.reading.why.message().find("bytes before its end"), std::string::npos)
        << run.reading.why.message();
    EXPECT_EQ(run.end_asked.size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// The limits at their edges.

// Changed entries c0, c1 with one unchanged entry between them whose record is `gap` bytes long.
TEST(DeltaLimits, RangesLessThan64KiBApartAreOneRequest) {
    for (const std::uint64_t gap : {download::kMergeGap - 1, download::kMergeGap}) {
        SCOPED_TRACE(gap);
        auto make = [&](bool fresh) {
            ZipBuilder b;
            b.add("c0.bin", "", 0).data = noise(5000, fresh ? 1 : 2);
            b.add("g.bin", "", 0).data = noise(static_cast<std::size_t>(gap - 30 - 5), 3);
            b.add("c1.bin", "", 0).data = noise(5000, fresh ? 4 : 5);
            for (int i = 0; i < 8; ++i) {
                b.add("f" + std::to_string(i) + ".bin", "", 0).data = noise(100000, 10 + i);
            }
            return b.build();
        };
        TempDir tmp;
        write_file(tmp.path() / "kept.zip", signed_bytes(make(false), tmp));
        const Bytes served = signed_bytes(make(true), tmp);
        const DeltaRun run = run_delta(tmp.path() / "kept.zip", served, test_keys());
        ASSERT_TRUE(run.proven()) << run.reading.why.message() << run.proof.message();
        EXPECT_EQ(run.rebuilt, served);
        const std::uint64_t record = 30 + 6 + 5000;
        if (gap < download::kMergeGap) {
            EXPECT_EQ(run.reading.plan.requests, 1u);
            EXPECT_EQ(run.sent, download::kEndRequest + 2 * record + gap);
        } else {
            EXPECT_EQ(run.reading.plan.requests, 2u);
            EXPECT_EQ(run.sent, download::kEndRequest + 2 * record);
        }
    }
}

TEST(DeltaLimits, SixtyFourRequestsAreAPlanSixtyFiveTheWholePackage) {
    for (const std::size_t changes :
         {download::kMaxRangeRequests, download::kMaxRangeRequests + 1}) {
        SCOPED_TRACE(changes);
        // A small changed entry, then one that stays, whose record is exactly the merge gap.
        auto make = [&](bool fresh) {
            ZipBuilder b;
            for (std::size_t i = 0; i < changes; ++i) {
                const std::string n = std::to_string(1000 + i);
                b.add("c" + n, "", 0).data =
                    noise(100, static_cast<std::uint32_t>(i) + (fresh ? 5000 : 0));
                b.add("u" + n, "", 0).data =
                    noise(static_cast<std::size_t>(download::kMergeGap - 30 - 5),
                          static_cast<std::uint32_t>(i));
            }
            return b.build();
        };
        TempDir tmp;
        write_file(tmp.path() / "kept.zip", signed_bytes(make(false), tmp));
        const Bytes served = signed_bytes(make(true), tmp);
        const DeltaRun run = run_delta(tmp.path() / "kept.zip", served, test_keys());
        EXPECT_EQ(run.reading.plan.requests, changes);
        if (changes <= download::kMaxRangeRequests) {
            ASSERT_TRUE(run.proven()) << run.reading.why.message() << run.proof.message();
            EXPECT_EQ(run.rebuilt, served);
        } else {
            EXPECT_EQ(run.reading.verdict, EndVerdict::kWhole);
            EXPECT_NE(run.reading.why.message().find("65 range requests"), std::string::npos)
                << run.reading.why.message();
        }
    }
}

// One changed entry of n bytes at the start; the rest stays. The plan fetches the end's 64 KiB and
// that record (35 + n bytes): the whole package once that is more than half of it.
TEST(DeltaLimits, MoreThanHalfThePackageFetchesTheWholePackage) {
    auto make = [](std::size_t n, bool fresh) {
        ZipBuilder b;
        b.add("c.bin", "", 0).data = noise(n, fresh ? 1 : 2);
        b.add("u.bin", "", 0).data = noise(300000, 3);
        return b.build();
    };
    TempDir tmp;
    auto run_for = [&](std::size_t n) {
        write_file(tmp.path() / "kept.zip", signed_bytes(make(n, false), tmp));
        const Bytes served = signed_bytes(make(n, true), tmp);
        return std::pair(run_delta(tmp.path() / "kept.zip", served, test_keys()), served.size());
    };
    // The package grows by a byte with each byte of n: the edge is the largest n whose
    // 2 * (65536 + 35 + n) is at most the package's size.
    const std::size_t n0 = 100000;
    const std::size_t size0 = run_for(n0).second;
    const std::size_t edge = size0 - n0 - 2 * (download::kEndRequest + 35);
    for (const std::size_t n : {edge - 1, edge, edge + 1, edge + 2}) {
        SCOPED_TRACE(n);
        const auto [run, size] = run_for(n);
        ASSERT_EQ(size, size0 + n - n0);
        ASSERT_TRUE(run.reading.end_known);
        EXPECT_EQ(run.reading.plan.fetched_bytes, download::kEndRequest + 35 + n);
        if (n <= edge) {
            EXPECT_TRUE(run.proven()) << run.reading.why.message() << run.proof.message();
        } else {
            EXPECT_EQ(run.reading.verdict, EndVerdict::kWhole);
            EXPECT_NE(run.reading.why.message().find("more than half"), std::string::npos)
                << run.reading.why.message();
        }
    }
}

// The reader's most entries (ZIP64 end records hold the count): one changed of 65536 is one
// request after the directory's rest; a count of one more is refused at the end.
TEST(DeltaLimits, AsManyEntriesAsTheReaderTakes) {
    ZipBuilder b;
    const Bytes filler = noise(100, 1);
    for (std::size_t i = 0; i < kMaxEntries; ++i) {
        Bytes& data = b.add("n" + std::to_string(i), "", 0).data = filler;
        const auto mark = static_cast<std::uint32_t>(i);
        std::memcpy(data.data(), &mark, sizeof mark);
    }
    const Bytes plain = b.build();
    const Layout l = layout_of(plain);
    Bytes kept = with_zip64_records(plain, {}, {});
    const std::size_t end = kept.size() - 22;
    auto set_count = [&](Bytes& a, std::uint32_t count) {
        put32(a, l.end_record + 24, count);
        put32(a, l.end_record + 32, count);
    };
    set_count(kept, static_cast<std::uint32_t>(kMaxEntries));
    kept[end + 8] = kept[end + 9] = kept[end + 10] = kept[end + 11] = 0xff;
    {
        ZipArchive check;
        const Status read = read_archive(MemorySource(kept), check);
        ASSERT_TRUE(read.ok()) << read.message();
        ASSERT_EQ(check.entries.size(), kMaxEntries);
    }
    // Entry 30001 with other data: its bytes and its CRC-32 in both headers.
    Bytes fresh = kept;
    const std::size_t data = l.local(30000, fresh) + 30 + 6;
    fresh[data + 50] ^= 0xff;
    const std::uint32_t crc =
        crc_of(Bytes(fresh.begin() + static_cast<std::ptrdiff_t>(data),
                     fresh.begin() + static_cast<std::ptrdiff_t>(data + filler.size())));
    put32(fresh, l.local(30000, fresh) + 14, crc);
    put32(fresh, l.local_fields[30000] - 42 + 16, crc);

    TempDir tmp;
    write_file(tmp.path() / "kept.zip", signed_bytes(kept, tmp));
    const Bytes served = signed_bytes(fresh, tmp);
    DeltaRun run = run_delta(tmp.path() / "kept.zip", served, test_keys());
    ASSERT_TRUE(run.proven()) << run.reading.why.message() << run.proof.message();
    EXPECT_EQ(run.rebuilt, served);
    EXPECT_EQ(run.reading.plan.end.entries, kMaxEntries);
    EXPECT_EQ(run.reading.plan.fetched_entries, 1u);
    EXPECT_EQ(run.reading.plan.requests, 1u);
    EXPECT_EQ(run.end_asked.size(), 2u);  // the end, then the rest of the directory

    set_count(fresh, static_cast<std::uint32_t>(kMaxEntries + 1));
    run = run_delta(tmp.path() / "kept.zip", signed_as_it_is(fresh, tmp), test_keys());
    EXPECT_EQ(run.reading.verdict, EndVerdict::kWhole);
    EXPECT_EQ(run.reading.why.kind(), ErrorKind::kLimit) << run.reading.why.message();
}

// A package smaller than the end request comes whole with its end.
TEST(DeltaLimits, APackageSmallerThanTheEndRequestIsItsEnd) {
    TempDir tmp;
    write_file(tmp.path() / "kept.zip", signed_bytes(stored_package(3, 1000, {}).build(), tmp));
    const Bytes served = signed_bytes(stored_package(3, 1000, {1}).build(), tmp);
    const DeltaRun run = run_delta(tmp.path() / "kept.zip", served, test_keys());
    ASSERT_TRUE(run.proven()) << run.reading.why.message() << run.proof.message();
    EXPECT_EQ(run.rebuilt, served);
    ASSERT_EQ(run.reading.plan.pieces.size(), 1u);
    EXPECT_EQ(run.reading.plan.pieces[0].from, Piece::From::kEnd);
    EXPECT_EQ(run.sent, served.size());
}

// ---------------------------------------------------------------------------------------------
// Guesses about the new local headers.

TEST(DeltaGuesses, ALocalHeaderThatChangedUnseenFailsTheProof) {
    TempDir tmp;
    const Bytes kept = signed_bytes(stored_package(20, 70000, {}).build(), tmp);
    write_file(tmp.path() / "kept.zip", kept);
    // The maker's tool now writes another time into the local headers, not into the central
    // ones: the reader takes that, and so does the check.
    Bytes fresh = stored_package(20, 70000, {4}).build();
    const Layout l = layout_of(fresh);
    for (const std::size_t field : l.local_fields) {
        fresh[get32(fresh, field) + 10] ^= 1;
    }
    const Bytes served = signed_bytes(fresh, tmp);
    {
        ZipArchive a;
        ASSERT_TRUE(is_ok(read_archive(MemorySource(served), a)));
        ASSERT_TRUE(is_ok(check_package(MemorySource(served), a, test_keys(), std::nullopt)));
    }
    const DeltaRun run = run_delta(tmp.path() / "kept.zip", served, test_keys());
    ASSERT_EQ(run.reading.verdict, EndVerdict::kPlan) << run.reading.why.message();
    EXPECT_FALSE(run.proof.ok());
    EXPECT_EQ(run.proof.kind(), ErrorKind::kSignature);
}

TEST(DeltaGuesses, LocalHeadersOfTheirOwnAreFetchedAndOfAnotherLengthFetchedWhole) {
    TempDir tmp;
    auto make = [](const Bytes& extra, std::size_t fresh) {
        ZipBuilder b = stored_package(20, 70000, {fresh});
        for (auto& e : b.entries) {
            e.local_extra = extra;
        }
        return b.build();
    };
    const Bytes own = {0x34, 0x12, 4, 0, 1, 2, 3, 4};  // an extra field of id 0x1234
    write_file(tmp.path() / "kept.zip", signed_bytes(make(own, 99), tmp));
    // The same length: each header fetched, each entry's data copied.
    Bytes same = make(own, 4);
    DeltaRun run = run_delta(tmp.path() / "kept.zip", signed_bytes(same, tmp), test_keys());
    ASSERT_TRUE(run.proven()) << run.reading.why.message() << run.proof.message();
    EXPECT_EQ(run.reading.plan.fetched_entries, 1u);
    EXPECT_GT(run.reading.plan.requests, 10u);
    // Four bytes longer: no record is as long as the kept one, so all of them are fetched.
    const Bytes longer = {0x34, 0x12, 8, 0, 1, 2, 3, 4, 5, 6, 7, 8};
    const Bytes served = signed_bytes(make(longer, 4), tmp);
    run = run_delta(tmp.path() / "kept.zip", served, test_keys());
    EXPECT_EQ(run.reading.verdict, EndVerdict::kWhole);
    EXPECT_EQ(run.reading.plan.copied_entries, 0u);
}

// ---------------------------------------------------------------------------------------------
// The proof takes the rebuilt bytes in order, all of them, and the end as it was read.

TEST(DeltaProof, RefusesBytesOutOfOrderMissingOrAnotherEnd) {
    TempDir tmp;
    const Bytes kept = signed_bytes(stored_package(6, 70000, {}).build(), tmp);
    write_file(tmp.path() / "kept.zip", kept);
    const Bytes served = signed_bytes(stored_package(6, 70000, {2}).build(), tmp);
    const std::uint64_t size = served.size();
    const std::uint64_t end_from = size - download::kEndRequest;
    const std::span<const std::uint8_t> end(served.data() + end_from, download::kEndRequest);
    const std::span<const std::uint8_t> all(served);

    auto fresh = [&] {
        auto s = make_delta_source((tmp.path() / "kept.zip").string(), test_keys());
        EXPECT_TRUE(is_ok(s->open()));
        EXPECT_EQ(s->read_end(size, end_from, end).verdict, EndVerdict::kPlan);
        return s;
    };
    auto s = make_delta_source((tmp.path() / "kept.zip").string(), test_keys());
    EXPECT_FALSE(s->absorb(0, all.first(10)).ok()) << "before the end is read";
    s = fresh();
    EXPECT_FALSE(s->absorb(1, all.first(10)).ok());
    s = fresh();
    ASSERT_TRUE(is_ok(s->absorb(0, all.first(1000))));
    EXPECT_FALSE(s->absorb(2000, all.subspan(2000, 10)).ok());
    EXPECT_FALSE(s->proven().ok());
    s = fresh();
    ASSERT_TRUE(is_ok(s->absorb(0, all.first(size - 1))));
    EXPECT_FALSE(s->proven().ok()) << "a byte short";
    // The comment and its length are no part of the hash, but they are checked against the end
    // read.
    ZipArchive a;
    ASSERT_TRUE(is_ok(read_archive(MemorySource(served), a)));
    for (const std::uint64_t at : {size - 3, a.comment_length_offset()}) {
        s = fresh();
        Bytes other = served;
        other[static_cast<std::size_t>(at)] ^= 1;
        EXPECT_FALSE(s->absorb(0, std::span<const std::uint8_t>(other)).ok()) << at;
    }
    s = fresh();
    ASSERT_TRUE(is_ok(s->absorb(0, all)));
    EXPECT_TRUE(is_ok(s->proven()));
}

}  // namespace
}  // namespace zr::install
