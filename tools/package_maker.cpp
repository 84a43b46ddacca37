#include "tools/package_maker.h"

#include "install/entry_names.h"
#include "install/package_check.h"
#include "install/zip_format.h"
#include "platform/file_names.h"

namespace zr::pack {
namespace {

using install::entry_components;
using install::FileVersion;
using install::join_components;
using install::MemorySource;
using install::MinisignSignature;
using install::parse_signature;
using install::parse_version;
using install::read_archive;
using install::ZipArchive;
using install::ZipEntry;

Status parse(const std::vector<std::uint8_t>& bytes, ZipArchive& archive) {
    const MemorySource source(bytes);
    return read_archive(source, archive);
}

// The end record's comment length, a 16-bit little-endian field.
void set_comment_length(std::vector<std::uint8_t>& archive, const ZipArchive& parsed,
                        std::size_t length) {
    const auto at = static_cast<std::size_t>(parsed.comment_length_offset());
    archive[at] = static_cast<std::uint8_t>(length & 0xff);
    archive[at + 1] = static_cast<std::uint8_t>(length >> 8);
}

}  // namespace

Status strip_comment(std::vector<std::uint8_t>& archive) {
    ZipArchive parsed;
    if (Status read = parse(archive, parsed); !read.ok()) {
        return read;
    }
    // The reader found the comment at the very end of the file.
    archive.resize(archive.size() - parsed.comment.size());
    set_comment_length(archive, parsed, 0);
    return {};
}

Status embed_signature(std::vector<std::uint8_t>& archive, const std::string& signature_text) {
    ZipArchive parsed;
    if (Status read = parse(archive, parsed); !read.ok()) {
        return read;
    }
    if (!parsed.comment.empty()) {
        return Status(ErrorKind::kFormat,
                      "end record: the archive has a comment already (strip it and sign again)");
    }
    MinisignSignature sig;
    if (Status signature_read = parse_signature(signature_text, sig); !signature_read.ok()) {
        return signature_read;
    }
    if (sig.algorithm != "ED") {
        return Status(ErrorKind::kSignature,
                      "signature: legacy whole-file form (\"Ed\", minisign -l); sign without -l");
    }
    FileVersion version{};
    if (Status version_read = parse_version(sig.trusted_comment, version); !version_read.ok()) {
        return Status(ErrorKind::kVersion,
                      version_read.error().detail + " (sign with minisign -t \"version=A.B.C.D\")");
    }
    if (signature_text.size() > install::zip::kMaxCommentLength) {
        return Status(ErrorKind::kLimit, "signature: longer than an archive comment may be");
    }
    set_comment_length(archive, parsed, signature_text.size());
    archive.insert(archive.end(), signature_text.begin(), signature_text.end());
    return {};
}

std::vector<EntryReport> review_entries(const ZipArchive& archive) {
    std::vector<EntryReport> out;
    for (const ZipEntry& e : archive.entries) {
        EntryReport r;
        r.folder = e.is_folder();
        std::vector<std::string> parts;
        r.accepted = entry_components(e, parts);
        if (r.accepted.ok()) {
            r.written_name = join_components(parts);
        } else {
            r.written_name = e.stored_name;
        }
        if (!e.utf8_name() && platform::valid_utf8(e.stored_name)) {
            for (char c : e.stored_name) {
                if (c & 0x80) {
                    r.utf8_lookalike = true;
                    break;
                }
            }
        }
        if (r.accepted.ok() && !e.method_supported() && !r.folder) {
            r.accepted =
                Status(ErrorKind::kUnsupported, "compression method " + std::to_string(e.method));
        }
        out.push_back(std::move(r));
    }
    return out;
}

}  // namespace zr::pack
