// The ZIP reader: the end record, the central directory and every local header, read and
// cross-checked before anything is unpacked, so that an archive has exactly one meaning.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "install/byte_source.h"
#include "platform/error.h"

namespace zr::install {

// Hard maximums: the package is below 2 GiB, and nothing in it may make us hold more than a few
// MiB at once.
inline constexpr std::uint64_t kMaxArchiveSize = 0x7fffffffu;
inline constexpr std::uint64_t kMaxCentralDirectory = 16u << 20;
inline constexpr std::size_t kMaxEntries = 65536;

// How an entry's local extra field relates to its central one. Where it is empty or the same
// bytes, the local header holds nothing that the central header does not show, so a later
// release's local header can be foreseen from its central one (see delta.h); a field of its own
// (Info-ZIP's access time) may change from one packing to the next.
enum class LocalExtra : std::uint8_t { kEmpty, kAsCentral, kOwn };

struct ZipEntry {
    std::string stored_name;  // the name's bytes as stored (UTF-8 or GBK, see utf8_name())
    std::uint16_t version_needed = 0;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint16_t dos_time = 0;
    std::uint16_t dos_date = 0;
    std::uint32_t crc32 = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t uncompressed_size = 0;
    std::uint32_t external_attributes = 0;
    std::string central_extra;  // the central header's extra field as stored
    std::uint64_t local_offset = 0;
    std::uint64_t data_offset = 0;  // first byte of the data, after the local header
    std::uint64_t record_end = 0;   // after the data and its descriptor
    LocalExtra local_extra = LocalExtra::kEmpty;
    // Unix seconds from the local header's "UT" field, where it holds them.
    std::optional<std::int64_t> ut_modified, ut_accessed, ut_created;

    bool utf8_name() const;  // the UTF-8 flag: otherwise the name is GBK
    bool is_folder() const;
    // Stored or Deflate: the methods that decode_entry unpacks.
    bool method_supported() const;
};

struct ZipArchive {
    std::uint64_t end_record_offset = 0;  // the end record's signature
    std::string comment;                  // the archive comment, up to the end of the file
    // The end record's comment-length field (16 bits, little-endian), which the signed bytes end
    // with as 0.
    std::uint64_t comment_length_offset() const;
    std::uint64_t central_offset = 0;
    std::uint64_t central_size = 0;
    std::vector<ZipEntry> entries;  // in central-directory order
};

// Reads and checks the whole layout; any ambiguity or inconsistency is an error naming the
// region and the entry. The local records (header, data, descriptor) fill the archive from its
// first byte to the central directory, which the ZIP64 records, where present, and the end record
// follow directly: bytes that no record accounts for are an error that gives their offsets.
Status read_archive(const ByteSource& source, ZipArchive& out);

// The end records and the central directory alone, with every check that read_archive makes of
// them: what the last bytes of an archive tell. The entries' data_offset, record_end and
// local_extra stay unset. The end record is looked for no further back than end_from, so that a
// reader that holds only the archive's end reads nothing before it to find it.
Status read_directory(const ByteSource& source, ZipArchive& out, std::uint64_t end_from = 0);

// Decodes one entry (stored or Deflate) and hands its data to sink in pieces. Fails when the data
// is longer or shorter than the entry says or its CRC-32 differs.
using DataSink = std::function<Status(std::span<const std::uint8_t>)>;
Status decode_entry(const ByteSource& source, const ZipEntry& entry, const DataSink& sink);

}  // namespace zr::install
