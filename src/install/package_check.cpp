#include "install/package_check.h"

#include <gcrypt.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/base64.h"

namespace zr::install {
namespace {

constexpr std::size_t kHashChunk = 1u << 20;

Status sig_error(std::string detail) {
    return Status(ErrorKind::kSignature, std::move(detail));
}

std::string_view trim(std::string_view s) {
    while (!s.empty() &&
           (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) {
        s.remove_prefix(1);
    }
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
        s.remove_suffix(1);
    }
    return s;
}

void init_gcrypt() {
    static std::once_flag once;
    std::call_once(once, [] {
        gcry_check_version(nullptr);
        gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
        gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    });
}

struct Sexp {
    gcry_sexp_t p = nullptr;
    ~Sexp() { gcry_sexp_release(p); }
};

}  // namespace

Status parse_public_key(std::string_view base64, PublicKey& out) {
    std::uint8_t raw[42];
    base64 = trim(base64);
    if (!platform::base64_decode(base64, raw)) {
        return Status(ErrorKind::kFormat, "public key: not a minisign public key");
    }
    if (raw[0] != 'E' || raw[1] != 'd') {
        return Status(ErrorKind::kFormat, "public key: not an Ed25519 minisign key");
    }
    std::memcpy(out.id.data(), raw + 2, 8);
    std::memcpy(out.key.data(), raw + 10, 32);
    return {};
}

Status parse_public_keys(std::string_view list, std::vector<PublicKey>& out) {
    out.clear();
    while (!list.empty()) {
        const std::size_t cut = std::min(list.find(';'), list.size());
        const std::string_view one = trim(list.substr(0, cut));
        if (!one.empty()) {
            PublicKey key;
            if (Status parsed = parse_public_key(one, key); !parsed.ok()) {
                return parsed;
            }
            out.push_back(key);
        }
        list.remove_prefix(std::min(cut + 1, list.size()));
    }
    if (out.empty()) {
        return Status(ErrorKind::kFormat, "public keys: none given");
    }
    return {};
}

Status parse_signature(std::string_view text, MinisignSignature& out) {
    std::string_view lines[4];
    std::string_view rest = text;
    for (auto& line : lines) {
        const std::size_t cut = rest.find('\n');
        if (cut == std::string_view::npos && rest.empty()) {
            return Status(ErrorKind::kFormat, "signature: fewer than four lines");
        }
        line = rest.substr(0, std::min(cut, rest.size()));
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        rest.remove_prefix(cut == std::string_view::npos ? rest.size() : cut + 1);
    }
    if (!trim(rest).empty()) {
        return Status(ErrorKind::kFormat, "signature: text after the fourth line");
    }
    constexpr std::string_view kUntrusted = "untrusted comment: ";
    constexpr std::string_view kTrusted = "trusted comment: ";
    if (!lines[0].starts_with(kUntrusted) ||
        lines[0].size() > kUntrusted.size() + kMaxUntrustedComment) {
        return Status(ErrorKind::kFormat, "signature: first line is not an untrusted comment");
    }
    std::uint8_t raw[74];
    if (!platform::base64_decode(lines[1], raw)) {
        return Status(ErrorKind::kFormat, "signature: second line is not a minisign signature");
    }
    out.algorithm.assign(reinterpret_cast<const char*>(raw), 2);
    if (out.algorithm != "ED" && out.algorithm != "Ed") {
        return Status(ErrorKind::kFormat, "signature: unknown algorithm");
    }
    std::memcpy(out.key_id.data(), raw + 2, 8);
    std::memcpy(out.signature.data(), raw + 10, 64);
    if (!lines[2].starts_with(kTrusted) || lines[2].size() > kTrusted.size() + kMaxTrustedComment) {
        return Status(ErrorKind::kFormat, "signature: third line is not a trusted comment");
    }
    out.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    if (!platform::base64_decode(lines[3], out.global_signature)) {
        return Status(ErrorKind::kFormat, "signature: fourth line is not a global signature");
    }
    return {};
}

Status parse_version(std::string_view comment, FileVersion& out) {
    bool found = false;
    std::size_t i = 0;
    while (i < comment.size()) {
        while (i < comment.size() && (comment[i] == ' ' || comment[i] == '\t')) {
            ++i;
        }
        std::size_t j = i;
        while (j < comment.size() && comment[j] != ' ' && comment[j] != '\t') {
            ++j;
        }
        const std::string_view field = comment.substr(i, j - i);
        i = j;
        if (!field.starts_with("version=")) {
            continue;
        }
        if (found) {
            return Status(ErrorKind::kVersion, "trusted comment: more than one version field");
        }
        found = true;
        std::string_view v = field.substr(8);
        for (int k = 0; k < 4; ++k) {
            std::size_t n = 0;
            std::uint32_t value = 0;
            while (n < v.size() && v[n] >= '0' && v[n] <= '9' && n < 5) {
                value = value * 10 + static_cast<std::uint32_t>(v[n] - '0');
                ++n;
            }
            if (n == 0 || value > 0xffff) {
                return Status(ErrorKind::kVersion, "trusted comment: version is not A.B.C.D");
            }
            out[static_cast<std::size_t>(k)] = static_cast<std::uint16_t>(value);
            v.remove_prefix(n);
            if (k < 3) {
                if (v.empty() || v[0] != '.') {
                    return Status(ErrorKind::kVersion, "trusted comment: version is not A.B.C.D");
                }
                v.remove_prefix(1);
            }
        }
        if (!v.empty()) {
            return Status(ErrorKind::kVersion, "trusted comment: version is not A.B.C.D");
        }
    }
    if (!found) {
        return Status(ErrorKind::kVersion, "trusted comment: no version=A.B.C.D field");
    }
    return {};
}

std::string version_text(const FileVersion& v) {
    return std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]) + "." +
           std::to_string(v[3]);
}

std::string key_id_text(const std::array<std::uint8_t, 8>& id) {
    // minisign prints the id as a little-endian 64-bit number.
    std::string out;
    char buf[3];
    for (std::size_t i = id.size(); i-- > 0;) {
        std::snprintf(buf, sizeof buf, "%02X", id[i]);
        out += buf;
    }
    return out;
}

namespace {

gcry_md_handle* open_blake2b() {
    init_gcrypt();
    gcry_md_hd_t md = nullptr;
    return gcry_md_open(&md, GCRY_MD_BLAKE2B_512, 0) == 0 ? md : nullptr;
}

}  // namespace

SignedHash::SignedHash(std::uint64_t comment_length_offset)
    : length_field_(comment_length_offset), md_(open_blake2b(), gcry_md_close) {}

SignedHash::~SignedHash() = default;

Status SignedHash::add(std::span<const std::uint8_t> bytes) {
    if (!md_) {
        return Status(ErrorKind::kUnsupported, "BLAKE2b-512 is not available");
    }
    const std::uint64_t at = taken_;
    taken_ += bytes.size();
    if (at < length_field_) {
        const auto n =
            static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), length_field_ - at));
        gcry_md_write(md_.get(), bytes.data(), n);
    }
    // The comment length was 0 when the archive was signed.
    const std::uint8_t zero[2] = {0, 0};
    const std::uint64_t from = std::max(at, length_field_);
    const std::uint64_t to = std::min(taken_, length_field_ + 2);
    if (from < to) {
        gcry_md_write(md_.get(), zero, static_cast<std::size_t>(to - from));
    }
    return {};
}

Status SignedHash::finish(std::array<std::uint8_t, 64>& out) {
    if (!md_) {
        return Status(ErrorKind::kUnsupported, "BLAKE2b-512 is not available");
    }
    if (taken_ < length_field_) {
        return Status(ErrorKind::kFormat,
                      "signed hash: the archive ends before its comment length");
    }
    const std::uint8_t zero[2] = {0, 0};
    if (taken_ < length_field_ + 2) {
        gcry_md_write(md_.get(), zero, static_cast<std::size_t>(length_field_ + 2 - taken_));
        taken_ = length_field_ + 2;
    }
    std::memcpy(out.data(), gcry_md_read(md_.get(), GCRY_MD_BLAKE2B_512), 64);
    md_.reset();
    return {};
}

Status signed_hash(const ByteSource& source, const ZipArchive& archive,
                   std::array<std::uint8_t, 64>& out) {
    SignedHash hash(archive.comment_length_offset());
    const std::uint64_t end = archive.comment_length_offset();
    std::vector<std::uint8_t> buf(
        static_cast<std::size_t>(std::min<std::uint64_t>(kHashChunk, end)));
    for (std::uint64_t at = 0; at < end;) {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), end - at));
        if (Status read = source.read_at(at, std::span(buf.data(), n)); !read.ok()) {
            return read;
        }
        if (Status added = hash.add(std::span(buf.data(), n)); !added.ok()) {
            return added;
        }
        at += n;
    }
    return hash.finish(out);
}

bool ed25519_verify(const std::array<std::uint8_t, 32>& key, std::span<const std::uint8_t> message,
                    const std::array<std::uint8_t, 64>& signature) {
    init_gcrypt();
    Sexp pk, sig, data;
    if (gcry_sexp_build(&pk.p, nullptr, "(public-key (ecc (curve Ed25519) (flags eddsa) (q %b)))",
                        32, key.data()) != 0 ||
        gcry_sexp_build(&sig.p, nullptr, "(sig-val (eddsa (r %b) (s %b)))", 32, signature.data(),
                        32, signature.data() + 32) != 0 ||
        gcry_sexp_build(&data.p, nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))",
                        static_cast<int>(message.size()), message.data()) != 0) {
        return false;
    }
    return gcry_pk_verify(sig.p, data.p, pk.p) == 0;
}

Status find_signature(std::string_view comment, const std::vector<PublicKey>& trusted,
                      MinisignSignature& sig, PublicKey& key) {
    if (trusted.empty()) {
        return sig_error("no trusted key");
    }
    if (comment.empty()) {
        return sig_error("archive comment: empty (the package is not signed)");
    }
    if (Status parsed = parse_signature(comment, sig); !parsed.ok()) {
        return sig_error("archive comment: " + parsed.error().detail);
    }
    if (sig.algorithm != "ED") {
        return sig_error(
            "signature: legacy whole-file form (\"Ed\"); sign with minisign's default, hashed "
            "form");
    }
    const auto found = std::find_if(trusted.begin(), trusted.end(),
                                    [&](const PublicKey& k) { return k.id == sig.key_id; });
    if (found == trusted.end()) {
        return sig_error("signature: key id " + key_id_text(sig.key_id) +
                         " is not one of the trusted keys");
    }
    key = *found;
    return {};
}

Status prove_trusted_comment(const MinisignSignature& sig, const PublicKey& key,
                             FileVersion& version) {
    std::vector<std::uint8_t> global(sig.signature.begin(), sig.signature.end());
    global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
    if (!ed25519_verify(key.key, global, sig.global_signature)) {
        return sig_error("trusted comment: its signature does not match");
    }
    return parse_version(sig.trusted_comment, version);
}

Status check_package(const ByteSource& source, const ZipArchive& archive,
                     const std::vector<PublicKey>& trusted, std::optional<FileVersion> installed,
                     CheckResult* result) {
    MinisignSignature sig;
    PublicKey key;
    if (Status found = find_signature(archive.comment, trusted, sig, key); !found.ok()) {
        return found;
    }
    std::array<std::uint8_t, 64> hash{};
    if (Status hashed = signed_hash(source, archive, hash); !hashed.ok()) {
        return hashed;
    }
    if (!ed25519_verify(key.key, hash, sig.signature)) {
        return sig_error("signature: does not match the archive's bytes");
    }
    FileVersion version{};
    if (Status proven = prove_trusted_comment(sig, key, version); !proven.ok()) {
        return proven;
    }
    if (installed && version < *installed) {
        return Status(ErrorKind::kVersion, "package version " + version_text(version) +
                                               " is below the installed " +
                                               version_text(*installed));
    }
    if (result) {
        result->key_id = sig.key_id;
        result->package_version = version;
        result->trusted_comment = sig.trusted_comment;
    }
    return {};
}

}  // namespace zr::install
