#include <gtest/gtest.h>

#include "../../status_assert.h"
#include "install/delta.h"
#include "support.h"

namespace zr::install {
namespace {

using namespace zr::test;

struct ToolRun {
    int code;
    std::string err;
    std::string out;
};

ToolRun zrpack(const std::string& args, const TempDir& tmp) {
    const fs::path err = tmp.path() / "stderr.txt";
    const fs::path out = tmp.path() / "stdout.txt";
    const std::string cmd =
        std::string(ZRPACK) + " " + args + " >" + quote(out) + " 2>" + quote(err);
    const int rc = std::system(cmd.c_str());
    const Bytes e = read_file(err);
    const Bytes o = read_file(out);
    return {WEXITSTATUS(rc), std::string(e.begin(), e.end()), std::string(o.begin(), o.end())};
}

class Zrpack : public ::testing::Test {
  protected:
    void SetUp() override {
        write_file(tmp.path() / "src" / "Zelvar视频助手.exe", "app");
        write_file(tmp.path() / "src" / "bin" / "x.dll", "dll");
        sh("cd " + quote(tmp.path() / "src") + " && 7z a -tzip -mcu=on ../p.zip . >/dev/null");
        sh("cd " + quote(tmp.path() / "src") + " && zip -qr ../infozip.zip .");
    }
    std::string p(const char* name) const { return quote(tmp.path() / name); }
    std::string sign(const char* name, const std::string& comment) {
        minisign(tmp.path() / name, comment);
        return p(name) + ".minisig";
    }
    TempDir tmp;
    const std::string pub = " -p " + quote(fixtures() + "/test.pub");
};

TEST_F(Zrpack, EmbedThenVerify) {
    const std::string sig = sign("p.zip", "version=2.1.0.0");
    const Bytes before = read_file(tmp.path() / "p.zip");
    ToolRun r = zrpack("embed " + p("p.zip") + " " + sig + " " + p("signed.zip"), tmp);
    ASSERT_EQ(r.code, 0) << r.err;
    const Bytes after = read_file(tmp.path() / "signed.zip");
    ASSERT_GT(after.size(), before.size());
    EXPECT_TRUE(std::equal(before.begin(), before.end() - 2, after.begin()));
    r = zrpack("verify " + p("signed.zip") + pub, tmp);
    EXPECT_EQ(r.code, 0) << r.err;
    r = zrpack("verify " + p("signed.zip") + " -p " + quote(fixtures() + "/other.pub"), tmp);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("not one of the trusted keys"), std::string::npos) << r.err;
    r = zrpack("verify " + p("signed.zip") + pub + " --installed 2.2.0.0", tmp);
    EXPECT_NE(r.err.find("below the installed"), std::string::npos) << r.err;
    // Stripping gives back exactly what was signed.
    r = zrpack("strip " + p("signed.zip") + " " + p("again.zip"), tmp);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(read_file(tmp.path() / "again.zip"), before);
}

TEST_F(Zrpack, RefusesWhatTheUpdaterWouldRefuse) {
    // No version in the trusted comment.
    ToolRun r =
        zrpack("embed " + p("p.zip") + " " + sign("p.zip", "made today") + " " + p("o.zip"), tmp);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("version"), std::string::npos) << r.err;
    // The legacy whole-file form.
    sh("minisign -S -q -l -s " + quote(fixtures() + "/test.key") + " -m " + p("p.zip") +
       " -t version=2.1.0.0 -x " + p("legacy.sig") + " </dev/null");
    r = zrpack("embed " + p("p.zip") + " " + p("legacy.sig") + " " + p("o.zip"), tmp);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("legacy"), std::string::npos) << r.err;
    // Info-ZIP on Linux: UTF-8 names without the flag.
    r = zrpack("embed " + p("infozip.zip") + " " + sign("infozip.zip", "version=2.1.0.0") + " " +
                   p("o.zip"),
               tmp);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("without the UTF-8 flag"), std::string::npos) << r.err;
    r = zrpack("list " + p("infozip.zip"), tmp);
    EXPECT_EQ(r.code, 1);
    // Trailing bytes after the end record.
    Bytes b = read_file(tmp.path() / "p.zip");
    b.push_back('x');
    write_file(tmp.path() / "trailing.zip", b);
    r = zrpack("list " + p("trailing.zip"), tmp);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("end record"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(tmp.path() / "o.zip"));
}

TEST_F(Zrpack, RefusesACompressionMethodThatTheUpdaterCannotUnpack) {
    // Info-ZIP's bzip2 (method 12) for a file that it compresses; the folder entry has no data
    // and passes.
    write_file(tmp.path() / "bz" / "bin" / "big.txt", std::string(4096, 'z'));
    sh("cd " + quote(tmp.path() / "bz") + " && zip -qr -Z bzip2 ../bzip2.zip .");
    const ToolRun r = zrpack("list " + p("bzip2.zip"), tmp);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("\"bin/big.txt\": unsupported: compression method 12"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("\"bin\": "), std::string::npos) << r.err;
}

TEST_F(Zrpack, WarnsOfAFileWhoseFolderHasNoEntry) {
    ZipBuilder b;
    b.folder("a/b/");
    b.add("a/in_a.txt", "made by the folder entry above");
    b.add("c/in_c.txt", "no folder entry for c");
    write_file(tmp.path() / "f.zip", b.build());
    const ToolRun r = zrpack("list " + p("f.zip"), tmp);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err.find("\"a\""), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("no folder entry for \"c\""), std::string::npos) << r.err;
}

TEST_F(Zrpack, VerifyTellsWhereBytesLieThatNoRecordAccountsFor) {
    const Bytes good = read_file(tmp.path() / "p.zip");
    const std::size_t end = good.size() - 22;  // no comment
    auto get32 = [](const Bytes& a, std::size_t at) {
        return static_cast<std::uint32_t>(a[at] | (a[at + 1] << 8) | (a[at + 2] << 16) |
                                          (static_cast<std::uint32_t>(a[at + 3]) << 24));
    };
    const std::uint32_t central = get32(good, end + 16);
    ASSERT_EQ(get32(good, end), 0x06054b50u);
    // The directory and end record of an earlier make, left in front of the new directory.
    const Bytes old(good.begin() + central, good.end());
    Bytes bad(good.begin(), good.begin() + central);
    bad.insert(bad.end(), old.begin(), old.end());
    bad.insert(bad.end(), good.begin() + central, good.end());
    const std::uint32_t moved = central + static_cast<std::uint32_t>(old.size());
    for (int i = 0; i < 4; ++i) {
        bad[bad.size() - 22 + 16 + i] = static_cast<std::uint8_t>(moved >> (8 * i));
    }
    write_file(tmp.path() / "old-directory.zip", bad);
    const std::string where = std::to_string(old.size()) + " bytes at offsets " +
                              std::to_string(central) + ".." + std::to_string(moved - 1);
    for (const std::string& command :
         {"verify " + p("old-directory.zip") + pub, "list " + p("old-directory.zip")}) {
        const ToolRun r = zrpack(command, tmp);
        EXPECT_EQ(r.code, 1) << command;
        EXPECT_NE(r.err.find(where), std::string::npos) << command << ": " << r.err;
        EXPECT_NE(r.err.find("and the central directory belong to no record"), std::string::npos)
            << command << ": " << r.err;
    }
    EXPECT_EQ(zrpack("list " + p("p.zip"), tmp).code, 0);
}

// Two releases made by 7z, the second one with one library changed and a file added: the plan
// names what a user with the first fetches, with the figures of the updater's own planning.
TEST_F(Zrpack, PlanTellsWhatAUserWithTheOldPackageFetches) {
    const fs::path one = tmp.path() / "r1";
    std::mt19937 rng(3);
    for (int i = 1; i <= 6; ++i) {
        Bytes lib(90000);
        for (auto& x : lib) {
            x = static_cast<std::uint8_t>(rng());
        }
        write_file(one / "bin" / ("lib" + std::to_string(i) + ".dll"), lib);
    }
    std::string text;
    for (int i = 0; i < 20000; ++i) {
        text += std::to_string(i) + "\n";
    }
    write_file(one / "readme.txt", text);
    const fs::path two = tmp.path() / "r2";
    sh("cp -a " + quote(one) + " " + quote(two));
    Bytes changed = read_file(two / "bin" / "lib3.dll");
    changed[100] ^= 1;
    write_file(two / "bin" / "lib3.dll", changed);
    write_file(two / "new.txt", "new");
    sh("cd " + quote(one) + " && 7z a -tzip ../old.zip . >/dev/null");
    sh("cd " + quote(two) + " && 7z a -tzip ../new.zip . >/dev/null");
    ToolRun r = zrpack("plan " + p("old.zip") + " " + p("new.zip") + pub, tmp);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("fetches the whole package"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("not signed"), std::string::npos) << r.out;

    r = zrpack("embed " + p("new.zip") + " " + sign("new.zip", "version=2.1.0.0"), tmp);
    ASSERT_EQ(r.code, 0) << r.err;
    r = zrpack("plan " + p("old.zip") + " " + p("new.zip") + pub, tmp);
    EXPECT_EQ(r.code, 0) << r.err;
    const Bytes fresh = read_file(tmp.path() / "new.zip");
    ZipArchive kept;
    ASSERT_TRUE(is_ok(read_archive(MemorySource(read_file(tmp.path() / "old.zip")), kept)));
    std::vector<PublicKey> keys;
    ASSERT_TRUE(is_ok(parse_public_keys(public_key("test.pub"), keys)));
    const DeltaOutline o = plan_from_package(kept, MemorySource(fresh), keys);
    ASSERT_EQ(o.reading.verdict, download::EndReading::Verdict::kPlan) << o.reading.why.message();
    const std::string want = "fetches " + std::to_string(o.reading.plan.fetched_bytes) + " bytes (";
    EXPECT_NE(r.out.find(want), std::string::npos) << r.out << "\nwanted: " << want;
    EXPECT_NE(r.out.find("in 2 requests"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("version 2.1.0.0"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("fetch  "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  bin/lib3.dll\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  new.txt (with the end)"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("lib2.dll"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("copied from " + tmp.str() + "/old.zip: 6 entries"), std::string::npos)
        << r.out;

    // Not signed by a trusted key, or kept but unreadable: the whole package.
    r = zrpack(
        "plan " + p("old.zip") + " " + p("new.zip") + " -p " + quote(fixtures() + "/other.pub"),
        tmp);
    EXPECT_NE(r.out.find("fetches the whole package"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("not one of the trusted keys"), std::string::npos) << r.out;
    write_file(tmp.path() / "broken.zip", "PK\x03\x04 not a package");
    r = zrpack("plan " + p("broken.zip") + " " + p("new.zip") + pub, tmp);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("refuses the kept package"), std::string::npos) << r.out;
    EXPECT_EQ(zrpack("plan " + p("missing.zip") + " " + p("new.zip") + pub, tmp).code, 1);
}

TEST_F(Zrpack, TellsWhichEntryAndRule) {
    ZipBuilder bad;
    bad.add("ok.txt", "fine");
    bad.add("../evil.txt", "no");
    write_file(tmp.path() / "bad.zip", bad.build());
    ToolRun r = zrpack("list " + p("bad.zip"), tmp);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("entry 2"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\"..\" component"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace zr::install
