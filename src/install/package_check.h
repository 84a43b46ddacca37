// The package check: a minisign signature in the archive comment, made with a trusted key over
// the archive with its comment removed, and a trusted comment whose version is not below the
// installed application's.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "install/byte_source.h"
#include "install/zip_archive.h"
#include "platform/error.h"
#include "platform/file_version.h"

struct gcry_md_handle;

namespace zr::install {

using platform::FileVersion;

struct PublicKey {
    std::array<std::uint8_t, 8> id{};
    std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
    std::string algorithm;  // "ED" (over the BLAKE2b-512 hash) or the legacy "Ed"
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_signature{};
};

inline constexpr std::size_t kMaxUntrustedComment = 1024;
inline constexpr std::size_t kMaxTrustedComment = 8192;

// "RW..." as minisign prints it; a list separates keys with ';' (blanks around them ignored).
Status parse_public_key(std::string_view base64, PublicKey& out);
Status parse_public_keys(std::string_view list, std::vector<PublicKey>& out);
// The four lines of a minisign signature file.
Status parse_signature(std::string_view text, MinisignSignature& out);
// The blank-separated field "version=A.B.C.D" of a trusted comment; exactly one.
Status parse_version(std::string_view trusted_comment, FileVersion& out);
std::string version_text(const FileVersion& v);
std::string key_id_text(const std::array<std::uint8_t, 8>& id);

// BLAKE2b-512 of an archive as it was signed, taken in one pass over its bytes in order from
// the first, however they arrive: everything before the comment, with the comment length as 0.
class SignedHash {
  public:
    // The place of the end record's comment-length field (ZipArchive::comment_length_offset).
    explicit SignedHash(std::uint64_t comment_length_offset);
    ~SignedHash();
    SignedHash(const SignedHash&) = delete;
    SignedHash& operator=(const SignedHash&) = delete;

    // The next bytes of the archive; those of the comment length count as 0, none after them.
    Status add(std::span<const std::uint8_t> bytes);
    std::uint64_t taken() const { return taken_; }
    // Once every byte before the comment length has been added.
    Status finish(std::array<std::uint8_t, 64>& out);

  private:
    std::uint64_t length_field_;
    std::uint64_t taken_ = 0;
    std::unique_ptr<gcry_md_handle, void (*)(gcry_md_handle*)> md_;
};

// The signed hash of a whole archive. One streaming pass, so that any package size works in the
// 32-bit process.
Status signed_hash(const ByteSource& source, const ZipArchive& archive,
                   std::array<std::uint8_t, 64>& out);

// The signature that an archive comment holds, in minisign's hashed form and by one of the
// trusted keys, which key names.
Status find_signature(std::string_view comment, const std::vector<PublicKey>& trusted,
                      MinisignSignature& sig, PublicKey& key);
// The trusted comment, proven by the global signature, and the version that it gives.
Status prove_trusted_comment(const MinisignSignature& sig, const PublicKey& key,
                             FileVersion& version);

struct CheckResult {
    std::array<std::uint8_t, 8> key_id{};
    FileVersion package_version{};
    std::string trusted_comment;
};

// installed: the file version of the application now in the run directory, empty when it has
// none (then versions are not compared).
Status check_package(const ByteSource& source, const ZipArchive& archive,
                     const std::vector<PublicKey>& trusted, std::optional<FileVersion> installed,
                     CheckResult* result = nullptr);

bool ed25519_verify(const std::array<std::uint8_t, 32>& key, std::span<const std::uint8_t> message,
                    const std::array<std::uint8_t, 64>& signature);

}  // namespace zr::install
