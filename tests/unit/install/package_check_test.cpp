#include <gtest/gtest.h>

#include "../../status_assert.h"
#include "install/install_sequence.h"
#include "install/package_check.h"
#include "support.h"
#include "tools/package_maker.h"

namespace zr::install {
namespace {

using namespace zr::test;
using namespace zr::pack;  // signed packages made as the maker makes them

// A package made by Info-ZIP, signed by minisign, embedded by our maker code.
class Signed : public ::testing::Test {
  protected:
    void SetUp() override {
        write_file(tmp.path() / "src" / "Zelvar视频助手.exe", "new application");
        write_file(tmp.path() / "src" / "lib" / "core.dll", std::string(50000, 'c'));
        // 7z flags the non-ASCII names as UTF-8 (Info-ZIP on Linux would not).
        sh("cd " + quote(tmp.path() / "src") +
           " && 7z a -tzip -mcu=on ../unsigned.zip . >/dev/null");
        unsigned_zip = read_file(tmp.path() / "unsigned.zip");
        ASSERT_TRUE(is_ok(parse_public_keys(public_key("test.pub"), trusted)));
    }
    Bytes sign(const std::string& comment, const std::string& key = "test.key",
               bool legacy = false) {
        const std::string sig = minisign(tmp.path() / "unsigned.zip", comment, key, legacy);
        Bytes pkg = unsigned_zip;
        // The maker's tool refuses the legacy form, so it is appended by hand here.
        if (legacy) {
            pkg[pkg.size() - 2] = static_cast<std::uint8_t>(sig.size());
            pkg[pkg.size() - 1] = static_cast<std::uint8_t>(sig.size() >> 8);
            pkg.insert(pkg.end(), sig.begin(), sig.end());
        } else {
            EXPECT_TRUE(is_ok(embed_signature(pkg, sig)));
        }
        return pkg;
    }
    Status check(const Bytes& pkg, std::optional<FileVersion> installed = std::nullopt,
                 const std::vector<PublicKey>* keys = nullptr) {
        const MemorySource src(pkg);
        ZipArchive a;
        if (Status read = read_archive(src, a); !read.ok()) {
            return read;
        }
        return check_package(src, a, keys ? *keys : trusted, installed);
    }
    TempDir tmp;
    Bytes unsigned_zip;
    std::vector<PublicKey> trusted;
};

TEST_F(Signed, GoodPackagePasses) {
    const Bytes pkg = sign("version=2.1.0.0");
    CheckResult r;
    const MemorySource src(pkg);
    ZipArchive a;
    ASSERT_TRUE(is_ok(read_archive(src, a)));
    Status checked = check_package(src, a, trusted, FileVersion{2, 0, 0, 0}, &r);
    EXPECT_TRUE(checked.ok()) << checked.message();
    EXPECT_EQ(r.package_version, (FileVersion{2, 1, 0, 0}));
}

TEST_F(Signed, EmbeddingChangesOnlyTheCommentLength) {
    const Bytes pkg = sign("version=2.1.0.0");
    ASSERT_GT(pkg.size(), unsigned_zip.size());
    EXPECT_TRUE(std::equal(unsigned_zip.begin(), unsigned_zip.end() - 2, pkg.begin()));
    Bytes stripped = pkg;
    ASSERT_TRUE(is_ok(strip_comment(stripped)));
    EXPECT_EQ(stripped, unsigned_zip);
}

TEST_F(Signed, VersionFieldBesideOthers) {
    EXPECT_TRUE(is_ok(
        check(sign("timestamp:1700000000 version=2.0.0.1\tfile:x.zip"), FileVersion{2, 0, 0, 1})));
}

TEST_F(Signed, Refusals) {
    EXPECT_EQ(check(sign("version=1.9.9.9"), FileVersion{2, 0, 0, 0}).kind(), ErrorKind::kVersion);
    EXPECT_TRUE(
        is_ok(check(sign("version=1.9.9.9"), std::nullopt)));  // no version resource: no compare
    EXPECT_EQ(check(sign("version=2.1.0.0", "other.key")).kind(), ErrorKind::kSignature);
    EXPECT_EQ(check(unsigned_zip).kind(), ErrorKind::kSignature);
    const Status legacy = check(sign("version=2.1.0.0", "test.key", true));
    EXPECT_NE(legacy.message().find("legacy"), std::string::npos) << legacy.message();
    // A trusted comment without a version fails; the maker's tool refuses to embed it.
    const std::string no_version = minisign(tmp.path() / "unsigned.zip", "built today");
    Bytes pkg = unsigned_zip;
    EXPECT_EQ(embed_signature(pkg, no_version).kind(), ErrorKind::kVersion);
    pkg[pkg.size() - 2] = static_cast<std::uint8_t>(no_version.size());
    pkg[pkg.size() - 1] = static_cast<std::uint8_t>(no_version.size() >> 8);
    pkg.insert(pkg.end(), no_version.begin(), no_version.end());
    EXPECT_EQ(check(pkg).kind(), ErrorKind::kVersion);
}

TEST_F(Signed, EitherOfTwoTrustedKeys) {
    std::vector<PublicKey> both;
    ASSERT_TRUE(
        is_ok(parse_public_keys(public_key("other.pub") + " ; " + public_key("test.pub"), both)));
    EXPECT_EQ(both.size(), 2u);
    EXPECT_TRUE(is_ok(check(sign("version=2.1.0.0", "test.key"), std::nullopt, &both)));
    EXPECT_TRUE(is_ok(check(sign("version=2.1.0.0", "other.key"), std::nullopt, &both)));
}

// A changed byte anywhere the signature covers, or in the trusted comment, fails.
TEST_F(Signed, ChangedByteInEachRegionFails) {
    const Bytes pkg = sign("version=2.1.0.0");
    const MemorySource src(pkg);
    ZipArchive a;
    ASSERT_TRUE(is_ok(read_archive(src, a)));
    const std::size_t eocd = static_cast<std::size_t>(a.end_record_offset);
    const std::size_t comment = eocd + 22;
    const std::size_t trusted_at =
        comment +
        std::string(pkg.begin() + static_cast<std::ptrdiff_t>(comment), pkg.end())
            .find("version=") +
        8;
    struct Region {
        const char* name;
        std::size_t offset;
    };
    const Region regions[] = {
        {"local header (time)", 10},
        {"entry data", static_cast<std::size_t>(a.entries[0].data_offset) + 1},
        {"central directory (time)", static_cast<std::size_t>(a.central_offset) + 12},
        {"central directory (attributes)", static_cast<std::size_t>(a.central_offset) + 38},
        {"end record (disk fields kept, entry count)", eocd + 8},
        {"trusted comment", trusted_at},
    };
    for (const Region& r : regions) {
        Bytes changed = pkg;
        changed[r.offset] ^= 0x01;
        EXPECT_FALSE(check(changed).ok()) << r.name;
    }
}

// The download proves a rebuilt package as its bytes go into the file: in pieces of any size,
// the whole file with its comment included, the hash is the check's.
TEST_F(Signed, TheSignedHashInPiecesIsTheChecksWhateverThePieces) {
    const Bytes pkg = sign("version=2.1.0.0");
    const MemorySource src(pkg);
    ZipArchive a;
    ASSERT_TRUE(is_ok(read_archive(src, a)));
    std::array<std::uint8_t, 64> want{};
    ASSERT_TRUE(is_ok(signed_hash(src, a, want)));
    MinisignSignature sig;
    PublicKey key;
    ASSERT_TRUE(is_ok(find_signature(a.comment, trusted, sig, key)));
    ASSERT_TRUE(ed25519_verify(key.key, want, sig.signature));
    const std::uint64_t field = a.comment_length_offset();
    std::mt19937 rng(5);
    for (const std::size_t piece :
         {std::size_t{1}, std::size_t{7}, std::size_t{20480}, pkg.size(), std::size_t{0}}) {
        SCOPED_TRACE(piece);
        SignedHash hash(field);
        for (std::size_t at = 0; at < pkg.size();) {
            // 0: pieces of random sizes, some ending inside the comment-length field.
            const std::size_t n = std::min(pkg.size() - at, piece ? piece : 1 + rng() % 3000);
            ASSERT_TRUE(is_ok(hash.add(std::span(pkg).subspan(at, n))));
            at += n;
        }
        EXPECT_EQ(hash.taken(), pkg.size());
        std::array<std::uint8_t, 64> got{};
        ASSERT_TRUE(is_ok(hash.finish(got)));
        EXPECT_EQ(got, want);
    }
    // Up to the field alone is what the check hashes; a byte short of it is too few.
    SignedHash up_to(field);
    ASSERT_TRUE(is_ok(up_to.add(std::span(pkg).first(static_cast<std::size_t>(field)))));
    std::array<std::uint8_t, 64> got{};
    ASSERT_TRUE(is_ok(up_to.finish(got)));
    EXPECT_EQ(got, want);
    SignedHash short_one(field);
    ASSERT_TRUE(is_ok(short_one.add(std::span(pkg).first(static_cast<std::size_t>(field) - 1))));
    EXPECT_FALSE(short_one.finish(got).ok());
    // The field's real value counts as 0: another comment length gives the same hash.
    Bytes other = pkg;
    other[static_cast<std::size_t>(field)] ^= 0x10;
    SignedHash same(field);
    ASSERT_TRUE(is_ok(same.add(other)));
    ASSERT_TRUE(is_ok(same.finish(got)));
    EXPECT_EQ(got, want);
}

TEST_F(Signed, InstallPackageUnpacksOnlyWhatPassed) {
    const fs::path run = tmp.path() / "run";
    write_file(run / "Zelvar视频助手.exe", "old application");
    const Snapshot before = snapshot(run);
    auto install = [&](const Bytes& pkg) {
        write_file(tmp.path() / "zrvideo.zip", pkg);
        return install_package((tmp.path() / "zrvideo.zip").string(), run.string() + "/", trusted,
                               std::nullopt, {});
    };
    Bytes tampered = sign("version=2.1.0.0");
    tampered[static_cast<std::size_t>(40)] ^= 0x20;  // inside the first entry's name or data
    EXPECT_FALSE(install(tampered).ok());
    EXPECT_EQ(snapshot(run), before);
    EXPECT_FALSE(install(sign("version=2.1.0.0", "other.key")).ok());
    EXPECT_EQ(snapshot(run), before);
    const Status installed = install(sign("version=2.1.0.0"));
    EXPECT_TRUE(installed.ok()) << installed.message();
    EXPECT_EQ(read_file(run / "Zelvar视频助手.exe"), bytes_of("new application"));
    EXPECT_EQ(read_file(run / "lib" / "core.dll").size(), 50000u);
}

// A signature's base64 lines have one text each: the bits below the last byte of the signature
// line (2) and of the global signature's (4) must be zero. Another text of the same bytes
// (minisign never writes one) is refused, so the comment's text can't be varied unseen.
TEST_F(Signed, SignatureLinesAreReadInTheirOneEncodingOnly) {
    const std::string sig = minisign(tmp.path() / "unsigned.zip", "version=2.1.0.0", "test.key");
    auto appended = [&](const std::string& text) {
        Bytes pkg = unsigned_zip;
        pkg[pkg.size() - 2] = static_cast<std::uint8_t>(text.size());
        pkg[pkg.size() - 1] = static_cast<std::uint8_t>(text.size() >> 8);
        pkg.insert(pkg.end(), text.begin(), text.end());
        return pkg;
    };
    // The character before the padding with its lowest unused bit set: its value is a multiple
    // of 4 (of 16 before "=="), so the next character of the alphabet is the one.
    auto varied = [&](int line, std::size_t from_end) {
        std::string text = sig;
        std::size_t at = 0;
        for (int i = 0; i < line; ++i) {
            at = text.find('\n', at) + 1;
        }
        ++text[text.find('\n', at) - from_end];
        return text;
    };
    EXPECT_TRUE(is_ok(check(appended(sig))));
    const std::string second = varied(1, 2);  // 74 bytes: one '=', two unused bits
    const std::string fourth = varied(3, 3);  // 64 bytes: "==", four unused bits
    ASSERT_NE(second, sig);
    ASSERT_NE(fourth, sig);
    const Status refused_second = check(appended(second));
    EXPECT_EQ(refused_second.kind(), ErrorKind::kSignature);
    EXPECT_NE(refused_second.message().find("second line is not a minisign signature"),
              std::string::npos)
        << refused_second.message();
    const Status refused_fourth = check(appended(fourth));
    EXPECT_EQ(refused_fourth.kind(), ErrorKind::kSignature);
    EXPECT_NE(refused_fourth.message().find("fourth line is not a global signature"),
              std::string::npos)
        << refused_fourth.message();
}

TEST(SignatureText, ParsesMinisignFormsStrictly) {
    MinisignSignature s;
    EXPECT_FALSE(parse_signature("", s).ok());
    EXPECT_FALSE(parse_signature("untrusted comment: x\nAAAA\ntrusted comment: y\nAAAA\n", s).ok());
    FileVersion v{};
    EXPECT_TRUE(is_ok(parse_version("version=1.2.3.4", v)));
    EXPECT_EQ(v, (FileVersion{1, 2, 3, 4}));
    for (const char* bad :
         {"version=1.2.3", "version=1.2.3.4.5", "version=1.2.3.65536", "version=a.b.c.d",
          "version=1.2.3.4 version=1.2.3.4", "nothing", "myversion=1.2.3.4", "version=1.2.3.4x"}) {
        EXPECT_FALSE(parse_version(bad, v).ok()) << bad;
    }
    PublicKey k;
    EXPECT_TRUE(is_ok(parse_public_key(public_key("test.pub"), k)));
    EXPECT_EQ(key_id_text(k.id), "68FC7850F620E250");
    EXPECT_FALSE(parse_public_key("RWQ=", k).ok());
}

}  // namespace
}  // namespace zr::install
