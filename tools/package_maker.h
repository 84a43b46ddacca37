// What the maker's tool does to a package: strip the comment for signing, embed a minisign
// signature as the comment, and look over the entries as the updater will write them. The
// maker's side only: the updater reads packages (src/install) and never writes one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "install/zip_archive.h"
#include "platform/error.h"

namespace zr::pack {

// The archive with its comment removed and the comment length 0: the bytes that get signed.
Status strip_comment(std::vector<std::uint8_t>& archive);

// Sets the comment length and appends the signature text; nothing else changes. The archive
// must have no comment yet, and the signature must be minisign's hashed form with a version in
// its trusted comment.
Status embed_signature(std::vector<std::uint8_t>& archive, const std::string& signature_text);

struct EntryReport {
    std::string written_name;  // as the updater writes it, or the stored bytes when refused
    bool folder = false;
    Status accepted;  // ok when the updater would write the entry; else why it refuses it
    bool utf8_lookalike = false;  // no UTF-8 flag, but valid UTF-8 with non-ASCII bytes
};

// One report per entry, in central-directory order.
std::vector<EntryReport> review_entries(const install::ZipArchive& archive);

}  // namespace zr::pack
