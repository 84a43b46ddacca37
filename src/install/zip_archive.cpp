#include "install/zip_archive.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string_view>

#include "install/byte_cursor.h"
#include "install/zip_format.h"

namespace zr::install {
namespace {

constexpr std::size_t kChunk = 256 * 1024;

Status format(std::string detail) {
    return Status(ErrorKind::kFormat, std::move(detail));
}

std::string entry_label(std::size_t index, const std::string& name) {
    return "entry " + std::to_string(index + 1) + " \"" + name + "\"";
}

// Bytes that no record accounts for could hold anything (an old central directory, an entry
// that no listing shows) and would give the archive a second reading.
Status unaccounted(std::uint64_t from, std::uint64_t to, const std::string& where) {
    return format("archive: " + std::to_string(to - from) + " bytes at offsets " +
                  std::to_string(from) + ".." + std::to_string(to - 1) + " " + where +
                  " belong to no record");
}

Status read_bytes(const ByteSource& src, std::uint64_t offset, std::size_t n,
                  std::vector<std::uint8_t>& out) {
    out.resize(n);
    return src.read_at(offset, out);
}

// Walks an extra field; fails on a header that runs past the field.
template <typename Fn>
bool for_each_extra(std::span<const std::uint8_t> extra, Fn&& fn) {
    ByteCursor c(extra);
    while (c.remaining() >= 4) {
        const std::uint16_t id = c.u16();
        const std::uint16_t size = c.u16();
        auto body = c.bytes(size);
        if (!c.ok()) {
            return false;
        }
        if (!fn(id, body)) {
            return false;
        }
    }
    // Fewer than four bytes left over are padding some tools add.
    return true;
}

struct Zip64Fields {
    std::uint64_t* uncompressed;
    std::uint64_t* compressed;
    std::uint64_t* offset;  // null in local headers
};

// The ZIP64 extra field holds, in this order, exactly the values whose 32-bit fields are all ones.
bool apply_zip64(std::span<const std::uint8_t> body, Zip64Fields f, bool local) {
    ByteCursor c(body);
    if (*f.uncompressed == zip::kInZip64Field || (local && *f.compressed == zip::kInZip64Field)) {
        *f.uncompressed = c.u64();
    }
    if (*f.compressed == zip::kInZip64Field) {
        *f.compressed = c.u64();
    }
    if (f.offset && *f.offset == zip::kInZip64Field) {
        *f.offset = c.u64();
    }
    return c.ok();
}

// Where the central directory lies and how many entries it holds, as the end records say.
struct Directory {
    std::uint64_t entries = 0;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
};

// The end record, with the archive comment after it, at end_from or after.
Status find_end_record(const ByteSource& src, std::uint64_t end_from, ZipArchive& out,
                       Directory& directory) {
    const std::uint64_t size = src.size();
    if (size < zip::kEndRecordSize || end_from > size - zip::kEndRecordSize) {
        return format("end record: the file is too short to be a ZIP archive");
    }
    const std::uint64_t longest = zip::kEndRecordSize + zip::kMaxCommentLength;
    const std::uint64_t tail_start = std::max(size > longest ? size - longest : 0, end_from);
    std::vector<std::uint8_t> tail;
    if (Status read =
            read_bytes(src, tail_start, static_cast<std::size_t>(size - tail_start), tail);
        !read.ok()) {
        return read;
    }
    // The end record must end, with its comment, exactly at the end of the file, and only one
    // place may qualify: a second one (say, inside the comment) would give two readings.
    std::optional<std::size_t> found;
    for (std::size_t i = tail.size() - zip::kEndRecordSize + 1; i-- > 0;) {
        ByteCursor record(std::span<const std::uint8_t>(tail).subspan(i));
        if (record.u32() != zip::kEndRecordSignature) {
            continue;
        }
        record.seek(zip::kEndCommentLengthOffset);
        const std::size_t comment = record.u16();
        if (i + zip::kEndRecordSize + comment == tail.size()) {
            if (found) {
                return format("end record: more than one end record fits the end of the file");
            }
            found = i;
        }
    }
    if (!found) {
        return format(
            "end record: none found that ends exactly at the end of the file (not a ZIP "
            "archive, or bytes after it)");
    }
    ByteCursor c(std::span<const std::uint8_t>(tail).subspan(*found));
    c.u32();
    const std::uint16_t disk = c.u16();
    const std::uint16_t directory_disk = c.u16();
    const std::uint16_t here = c.u16();
    const std::uint16_t total = c.u16();
    directory.size = c.u32();
    directory.offset = c.u32();
    const std::uint16_t comment_length = c.u16();
    out.comment.assign(reinterpret_cast<const char*>(tail.data() + *found + zip::kEndRecordSize),
                       comment_length);
    out.end_record_offset = tail_start + *found;
    if ((disk != 0 && disk != zip::kDiskInZip64Field) ||
        (directory_disk != 0 && directory_disk != zip::kDiskInZip64Field) || here != total) {
        return format("end record: archives split over several disks are not supported");
    }
    directory.entries = total;
    return {};
}

// A ZIP64 locator just before the end record points at the ZIP64 end record, which lies just
// before the locator and takes over every field of the end record. Without a locator nothing
// changes; with one, record is where the ZIP64 end record begins.
Status read_zip64_end_records(const ByteSource& src, std::uint64_t end_record, Directory& directory,
                              std::optional<std::uint64_t>& record) {
    if (end_record < zip::kZip64LocatorSize) {
        return {};
    }
    const std::uint64_t locator = end_record - zip::kZip64LocatorSize;
    std::vector<std::uint8_t> loc;
    if (Status read = read_bytes(src, locator, zip::kZip64LocatorSize, loc); !read.ok()) {
        return read;
    }
    ByteCursor l(loc);
    if (l.u32() != zip::kZip64LocatorSignature) {
        return {};
    }
    const std::uint32_t locator_disk = l.u32();
    const std::uint64_t at = l.u64();
    const std::uint32_t disks = l.u32();
    if (locator_disk != 0 || disks > 1) {
        return format("ZIP64 locator: archives split over several disks are not supported");
    }
    if (at > locator || locator - at < zip::kZip64EndRecordSize) {
        return format("ZIP64 end record: points outside the archive");
    }
    std::vector<std::uint8_t> rec;
    if (Status read = read_bytes(src, at, zip::kZip64EndRecordSize, rec); !read.ok()) {
        return read;
    }
    ByteCursor r(rec);
    const std::uint32_t sig = r.u32();
    const std::uint64_t rest = r.u64();  // the record's length after this field
    r.skip(4);                           // the versions that made it and that it needs
    const std::uint32_t disk = r.u32();
    const std::uint32_t directory_disk = r.u32();
    const std::uint64_t here = r.u64();
    const std::uint64_t total = r.u64();
    const std::uint64_t directory_size = r.u64();
    const std::uint64_t directory_offset = r.u64();
    constexpr std::uint64_t lead = zip::kZip64EndRecordLead;
    if (sig != zip::kZip64EndRecordSignature || disk != 0 || directory_disk != 0 || here != total ||
        rest < zip::kZip64EndRecordSize - lead || rest > locator - at - lead) {
        return format("ZIP64 end record: malformed or not directly before its locator");
    }
    if (at + lead + rest != locator) {
        return unaccounted(at + lead + rest, locator,
                           "between the ZIP64 end record and its locator");
    }
    directory = {total, directory_offset, directory_size};
    record = at;
    return {};
}

// The end records, and the central directory's place: directly before the first of them.
Status read_end_records(const ByteSource& src, std::uint64_t end_from, ZipArchive& out,
                        std::uint64_t& entries) {
    Directory directory;
    if (Status found = find_end_record(src, end_from, out, directory); !found.ok()) {
        return found;
    }
    std::optional<std::uint64_t> zip64_record;
    if (Status read = read_zip64_end_records(src, out.end_record_offset, directory, zip64_record);
        !read.ok()) {
        return read;
    }
    const std::uint64_t next = zip64_record.value_or(out.end_record_offset);
    const std::string next_name = zip64_record ? "the ZIP64 end record" : "the end record";
    if (directory.offset > next || directory.size > next - directory.offset) {
        return format("central directory: does not lie before " + next_name);
    }
    if (directory.offset + directory.size != next) {
        return unaccounted(directory.offset + directory.size, next,
                           "between the central directory and " + next_name);
    }
    out.central_offset = directory.offset;
    out.central_size = directory.size;
    entries = directory.entries;
    return {};
}

Status read_central(const ByteSource& src, ZipArchive& out, std::uint64_t count) {
    if (out.central_size > kMaxCentralDirectory) {
        return Status(ErrorKind::kLimit, "central directory: larger than 16 MiB");
    }
    if (count > kMaxEntries) {
        return Status(ErrorKind::kLimit, "central directory: more than 65536 entries");
    }
    std::vector<std::uint8_t> cd;
    if (Status read =
            read_bytes(src, out.central_offset, static_cast<std::size_t>(out.central_size), cd);
        !read.ok()) {
        return read;
    }
    ByteCursor c(cd);
    out.entries.clear();
    out.entries.reserve(static_cast<std::size_t>(count));
    for (std::uint64_t i = 0; i < count; ++i) {
        ZipEntry e;
        const std::size_t at = c.position();
        if (c.u32() != zip::kCentralHeaderSignature) {
            return format("central directory: no header signature for entry " +
                          std::to_string(i + 1) + " at offset " +
                          std::to_string(out.central_offset + at));
        }
        c.u16();  // made by
        e.version_needed = c.u16();
        e.flags = c.u16();
        e.method = c.u16();
        e.dos_time = c.u16();
        e.dos_date = c.u16();
        e.crc32 = c.u32();
        e.compressed_size = c.u32();
        e.uncompressed_size = c.u32();
        const std::uint16_t name_len = c.u16();
        const std::uint16_t extra_len = c.u16();
        const std::uint16_t comment_len = c.u16();
        std::uint64_t disk = c.u16();
        c.u16();
        e.external_attributes = c.u32();
        e.local_offset = c.u32();
        e.stored_name = std::string(c.text(name_len));
        auto extra = c.bytes(extra_len);
        c.skip(comment_len);
        if (!c.ok()) {
            return format("central directory: entry " + std::to_string(i + 1) +
                          " runs past the directory");
        }
        e.central_extra.assign(extra.begin(), extra.end());
        const std::string label = entry_label(static_cast<std::size_t>(i), e.stored_name);
        bool seen64 = false;
        const bool extras_ok = for_each_extra(extra, [&](std::uint16_t id, auto body) {
            if (id != zip::kExtraZip64) {
                return true;
            }
            if (seen64) {
                return false;
            }
            seen64 = true;
            if (!apply_zip64(body, {&e.uncompressed_size, &e.compressed_size, &e.local_offset},
                             false)) {
                return false;
            }
            if (disk == zip::kDiskInZip64Field) {
                ByteCursor dc(body.subspan(body.size() >= 4 ? body.size() - 4 : 0));
                disk = dc.u32();
            }
            return true;
        });
        if (!extras_ok) {
            return format("central directory: " + label + " has a malformed extra field");
        }
        if (disk != 0) {
            return format("central directory: " + label + " lies on another disk");
        }
        if (e.compressed_size == zip::kInZip64Field || e.uncompressed_size == zip::kInZip64Field ||
            e.local_offset == zip::kInZip64Field) {
            // All ones without a ZIP64 value: a real 4 GiB - 1 is beyond our limit anyway.
            if (!seen64) {
                return format("central directory: " + label + " lacks its ZIP64 field");
            }
        }
        if (e.compressed_size > kMaxArchiveSize || e.uncompressed_size > kMaxArchiveSize) {
            return Status(ErrorKind::kLimit, "central directory: " + label + " is 2 GiB or larger");
        }
        if (e.flags & zip::kFlagEncrypted) {
            return Status(ErrorKind::kUnsupported, "central directory: " + label + " is encrypted");
        }
        out.entries.push_back(std::move(e));
    }
    if (c.remaining() != 0) {
        return format("central directory: " + std::to_string(c.remaining()) +
                      " bytes after the last entry that the end record does not count");
    }
    return {};
}

// The forms a data descriptor takes: with or without its signature, with 4- or 8-byte sizes
// (ZIP64), in the order in which they are tried. Their lengths all differ, so where the next
// record begins tells which one an archive holds.
struct DescriptorForm {
    bool signature;
    bool wide;
    std::size_t length;
};
constexpr std::array<DescriptorForm, 4> kDescriptorForms{{
    {true, false, 16},
    {true, true, 24},
    {false, false, 12},
    {false, true, 20},
}};

constexpr std::size_t kLongestDescriptor =
    std::ranges::max(kDescriptorForms, {}, &DescriptorForm::length).length;

// The "UT" extra field: a byte of flags, then the Unix times that they name, in their order.
void read_unix_times(std::span<const std::uint8_t> body, ZipEntry& e) {
    ByteCursor t(body);
    const std::uint8_t which = t.u8();
    std::optional<std::int64_t>* slots[] = {&e.ut_modified, &e.ut_accessed, &e.ut_created};
    for (int bit = 0; bit < 3; ++bit) {
        if (which & (1 << bit)) {
            const auto v = static_cast<std::int32_t>(t.u32());
            if (!t.ok()) {
                break;  // a short field holds only the first times
            }
            *slots[bit] = v;
        }
    }
}

// The data descriptor after an entry's data: fits gets one bit per form of kDescriptorForms
// whose values agree with the central directory; none is an error.
Status match_descriptor(const ByteSource& src, const ZipEntry& e, const std::string& label,
                        unsigned& fits) {
    const std::size_t avail = static_cast<std::size_t>(
        std::min<std::uint64_t>(kLongestDescriptor, src.size() - e.record_end));
    std::vector<std::uint8_t> d;
    if (Status read = read_bytes(src, e.record_end, avail, d); !read.ok()) {
        return read;
    }
    fits = 0;
    for (std::size_t f = 0; f < kDescriptorForms.size(); ++f) {
        const DescriptorForm& form = kDescriptorForms[f];
        ByteCursor dc(d);
        if (form.signature && dc.u32() != zip::kDescriptorSignature) {
            continue;
        }
        const std::uint32_t dcrc = dc.u32();
        const std::uint64_t dc_size = form.wide ? dc.u64() : dc.u32();
        const std::uint64_t du_size = form.wide ? dc.u64() : dc.u32();
        if (dc.ok() && dcrc == e.crc32 && dc_size == e.compressed_size &&
            du_size == e.uncompressed_size) {
            fits |= 1u << f;
        }
    }
    if (fits == 0) {
        return format("data descriptor of " + label +
                      ": missing or different from the central directory");
    }
    return {};
}

// Reads the local header; with a data descriptor, fits gets one bit per form of
// kDescriptorForms whose values agree with the central directory.
Status read_local(const ByteSource& src, std::size_t index, ZipEntry& e, unsigned& fits) {
    const std::string label = entry_label(index, e.stored_name);
    std::vector<std::uint8_t> head;
    if (e.local_offset > src.size() || src.size() - e.local_offset < zip::kLocalHeaderSize) {
        return format("local header of " + label + ": outside the archive");
    }
    if (Status read = read_bytes(src, e.local_offset, zip::kLocalHeaderSize, head); !read.ok()) {
        return read;
    }
    ByteCursor h(head);
    const std::uint32_t sig = h.u32();
    h.u16();
    const std::uint16_t flags = h.u16();
    const std::uint16_t method = h.u16();
    h.u16();
    h.u16();
    const std::uint32_t crc = h.u32();
    std::uint64_t csize = h.u32();
    std::uint64_t usize = h.u32();
    const std::uint16_t name_len = h.u16();
    const std::uint16_t extra_len = h.u16();
    if (sig != zip::kLocalHeaderSignature) {
        return format("local header of " + label + ": no signature at offset " +
                      std::to_string(e.local_offset));
    }
    std::vector<std::uint8_t> rest;
    if (Status read =
            read_bytes(src, e.local_offset + zip::kLocalHeaderSize, name_len + extra_len, rest);
        !read.ok()) {
        return format("local header of " + label + ": runs past the end of the archive");
    }
    ByteCursor r(rest);
    const std::string_view name = r.text(name_len);
    auto extra = r.bytes(extra_len);
    constexpr std::uint16_t kMeaningful =
        zip::kFlagEncrypted | zip::kFlagDataDescriptor | zip::kFlagUtf8;
    if (name != e.stored_name || method != e.method ||
        (flags & kMeaningful) != (e.flags & kMeaningful)) {
        return format("local header of " + label +
                      ": name, method or flags differ from the central directory");
    }
    bool seen64 = false;
    const bool extras_ok = for_each_extra(extra, [&](std::uint16_t id, auto body) {
        if (id == zip::kExtraZip64) {
            if (seen64) {
                return false;
            }
            seen64 = true;
            return apply_zip64(body, {&usize, &csize, nullptr}, true);
        }
        if (id == zip::kExtraUnixTimes && !body.empty()) {
            read_unix_times(body, e);
        }
        return true;
    });
    if (!extras_ok) {
        return format("local header of " + label + ": malformed extra field");
    }
    const std::string_view local_extra(reinterpret_cast<const char*>(extra.data()), extra.size());
    e.local_extra = local_extra.empty()              ? LocalExtra::kEmpty
                    : local_extra == e.central_extra ? LocalExtra::kAsCentral
                                                     : LocalExtra::kOwn;
    const bool descriptor = (flags & zip::kFlagDataDescriptor) != 0;
    // With a data descriptor the values come after the data; writers leave any of them 0 here.
    auto agrees = [descriptor](std::uint64_t local, std::uint64_t central) {
        return local == central || (descriptor && local == 0);
    };
    if (!agrees(crc, e.crc32) || !agrees(csize, e.compressed_size) ||
        !agrees(usize, e.uncompressed_size)) {
        return format("local header of " + label +
                      ": CRC-32 or sizes differ from the central directory");
    }
    e.data_offset = e.local_offset + zip::kLocalHeaderSize + name_len + extra_len;
    if (e.data_offset > src.size() || e.compressed_size > src.size() - e.data_offset) {
        return format("data of " + label + ": runs past the end of the archive");
    }
    e.record_end = e.data_offset + e.compressed_size;
    fits = 0;
    if (descriptor) {
        return match_descriptor(src, e, label, fits);
    }
    return {};
}

// The descriptor form that ends the record exactly where the next one begins, or else the first
// that fits, whose end then shows the gap or the overlap.
std::size_t descriptor_length(unsigned fits, std::uint64_t data_end, std::uint64_t next) {
    std::size_t first = 0;
    for (std::size_t f = 0; f < kDescriptorForms.size(); ++f) {
        if ((fits & (1u << f)) == 0) {
            continue;
        }
        const std::size_t length = kDescriptorForms[f].length;
        if (data_end + length == next) {
            return length;
        }
        if (first == 0) {
            first = length;
        }
    }
    return first;
}

// GBK's second bytes include 0x5C: in a name without the UTF-8 flag a backslash ends it only as
// a character of its own. (UTF-8 never has it inside a character.)
bool ends_with_separator(std::string_view name, bool utf8) {
    if (name.empty() || (name.back() != '/' && name.back() != '\\')) {
        return false;
    }
    if (utf8 || name.back() == '/') {
        return true;
    }
    std::size_t i = 0;
    for (;;) {
        const auto c = static_cast<unsigned char>(name[i]);
        const std::size_t length = c >= 0x81 && c <= 0xfe && i + 1 < name.size() ? 2 : 1;
        if (i + length == name.size()) {
            return length == 1;
        }
        i += length;
    }
}

}  // namespace

bool ZipEntry::utf8_name() const {
    return (flags & zip::kFlagUtf8) != 0;
}

bool ZipEntry::is_folder() const {
    if (ends_with_separator(stored_name, utf8_name())) {
        return true;
    }
    return (external_attributes & zip::kDosDirectory) != 0 ||
           (external_attributes & zip::kUnixDirectory) != 0;
}

bool ZipEntry::method_supported() const {
    return method == zip::kMethodStored || method == zip::kMethodDeflated;
}

std::uint64_t ZipArchive::comment_length_offset() const {
    return end_record_offset + zip::kEndCommentLengthOffset;
}

Status read_directory(const ByteSource& source, ZipArchive& out, std::uint64_t end_from) {
    out = ZipArchive();
    if (source.size() > kMaxArchiveSize) {
        return Status(ErrorKind::kLimit, "archive: 2 GiB or larger");
    }
    std::uint64_t count = 0;
    if (Status read = read_end_records(source, end_from, out, count); !read.ok()) {
        return read;
    }
    return read_central(source, out, count);
}

Status read_archive(const ByteSource& source, ZipArchive& out) {
    out = ZipArchive();
    if (source.size() > kMaxArchiveSize) {
        return Status(ErrorKind::kLimit, "archive: 2 GiB or larger");
    }
    std::vector<std::uint8_t> head;
    if (source.size() < 32) {
        return format("archive: shorter than 32 bytes");
    }
    if (Status read = read_bytes(source, 0, 32, head); !read.ok()) {
        return read;
    }
    if (ByteCursor(head).u32() != zip::kLocalHeaderSignature) {
        return format("archive: does not begin with a local header");
    }
    if (Status read = read_directory(source, out); !read.ok()) {
        return read;
    }
    std::vector<unsigned> fits(out.entries.size());
    for (std::size_t i = 0; i < out.entries.size(); ++i) {
        if (Status read = read_local(source, i, out.entries[i], fits[i]); !read.ok()) {
            return read;
        }
    }
    // Every byte before the central directory belongs to one record, in order and without a
    // gap: a local header, its data, its descriptor.
    std::vector<std::size_t> order(out.entries.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return out.entries[a].local_offset < out.entries[b].local_offset;
    });
    std::uint64_t at = 0;  // the first byte that no record has claimed yet
    std::string before = "the start of the archive";
    for (std::size_t k = 0; k < order.size(); ++k) {
        ZipEntry& e = out.entries[order[k]];
        const std::string label = entry_label(order[k], e.stored_name);
        if (e.local_offset < at) {
            return format(label + ": overlaps the record of the entry before it");
        }
        if (e.local_offset > at) {
            return unaccounted(at, e.local_offset, "between " + before + " and " + label);
        }
        const std::uint64_t next =
            k + 1 < order.size() ? out.entries[order[k + 1]].local_offset : out.central_offset;
        if (fits[order[k]] != 0) {
            e.record_end += descriptor_length(fits[order[k]], e.record_end, next);
        }
        at = e.record_end;
        before = label;
    }
    if (at > out.central_offset) {
        return format("central directory: overlaps the data of an entry");
    }
    if (at < out.central_offset) {
        return unaccounted(at, out.central_offset,
                           "between " + before + " and the central directory");
    }
    return {};
}

Status decode_entry(const ByteSource& source, const ZipEntry& e, const DataSink& sink) {
    if (!e.method_supported()) {
        return Status(ErrorKind::kUnsupported, "\"" + e.stored_name + "\": compression method " +
                                                   std::to_string(e.method) + " is not supported");
    }
    std::vector<std::uint8_t> in(static_cast<std::size_t>(
        std::min<std::uint64_t>(kChunk, std::max<std::uint64_t>(e.compressed_size, 1))));
    std::uint64_t read = 0;
    std::uint64_t written = 0;
    uLong crc = crc32(0, nullptr, 0);
    auto too_long = [&] {
        return format("\"" + e.stored_name + "\": data longer than its size says");
    };
    if (e.method == zip::kMethodStored) {
        if (e.compressed_size != e.uncompressed_size) {
            return format("\"" + e.stored_name + "\": stored sizes differ");
        }
        while (read < e.compressed_size) {
            const std::size_t n = static_cast<std::size_t>(
                std::min<std::uint64_t>(in.size(), e.compressed_size - read));
            std::span<std::uint8_t> piece(in.data(), n);
            if (Status fetched = source.read_at(e.data_offset + read, piece); !fetched.ok()) {
                return fetched;
            }
            read += n;
            crc = crc32_z(crc, piece.data(), piece.size());
            if (Status taken = sink(piece); !taken.ok()) {
                return taken;
            }
        }
        written = read;
    } else {
        z_stream z{};
        if (inflateInit2(&z, -MAX_WBITS) != Z_OK) {
            return Status(ErrorKind::kLimit, "no memory for inflate");
        }
        std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&z, inflateEnd);
        std::vector<std::uint8_t> outbuf(kChunk);
        bool ended = false;
        while (!ended) {
            if (z.avail_in == 0 && read < e.compressed_size) {
                const std::size_t n = static_cast<std::size_t>(
                    std::min<std::uint64_t>(in.size(), e.compressed_size - read));
                if (Status fetched = source.read_at(e.data_offset + read, std::span(in.data(), n));
                    !fetched.ok()) {
                    return fetched;
                }
                read += n;
                z.next_in = in.data();
                z.avail_in = static_cast<uInt>(n);
            }
            z.next_out = outbuf.data();
            z.avail_out = static_cast<uInt>(outbuf.size());
            const int rc = inflate(&z, Z_NO_FLUSH);
            const std::size_t produced = outbuf.size() - z.avail_out;
            if (rc == Z_STREAM_END) {
                ended = true;
            } else if (rc == Z_BUF_ERROR && z.avail_in == 0 && read == e.compressed_size) {
                return format("\"" + e.stored_name + "\": Deflate data ends early");
            } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
                return format("\"" + e.stored_name + "\": Deflate data is corrupt");
            }
            if (produced > e.uncompressed_size - written) {
                return too_long();
            }
            if (produced) {
                written += produced;
                crc = crc32_z(crc, outbuf.data(), produced);
                if (Status taken = sink(std::span<const std::uint8_t>(outbuf.data(), produced));
                    !taken.ok()) {
                    return taken;
                }
            }
        }
        if (z.avail_in != 0 || read != e.compressed_size) {
            return format("\"" + e.stored_name + "\": Deflate stream ends before its data does");
        }
    }
    if (written != e.uncompressed_size) {
        return format("\"" + e.stored_name + "\": data shorter than its size says");
    }
    if (crc != e.crc32) {
        return format("\"" + e.stored_name + "\": CRC-32 differs");
    }
    return {};
}

}  // namespace zr::install
