// The ZIP format's byte layout as this program reads and writes it: record signatures and
// sizes, the field offsets that code outside the reader needs, flag and attribute bits,
// extra-field ids and compression methods. Private to src/install: the rest of the program asks
// the reader (zip_archive.h).
#pragma once

#include <cstddef>
#include <cstdint>

namespace zr::install::zip {

// Record signatures: "PK" and two bytes that name the record.
inline constexpr std::uint32_t kLocalHeaderSignature = 0x04034b50;
inline constexpr std::uint32_t kCentralHeaderSignature = 0x02014b50;
inline constexpr std::uint32_t kDescriptorSignature = 0x08074b50;
inline constexpr std::uint32_t kZip64EndRecordSignature = 0x06064b50;
inline constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
inline constexpr std::uint32_t kEndRecordSignature = 0x06054b50;

// Fixed sizes of the records, without the names, extra fields and comments that follow them.
inline constexpr std::size_t kLocalHeaderSize = 30;
inline constexpr std::size_t kZip64EndRecordSize = 56;
inline constexpr std::size_t kZip64LocatorSize = 20;
inline constexpr std::size_t kEndRecordSize = 22;
// The ZIP64 end record's size field counts what follows it: the record less its signature and
// the field itself.
inline constexpr std::size_t kZip64EndRecordLead = 12;

// The end record's last field, the comment's length (16 bits); the comment follows the record.
inline constexpr std::size_t kEndCommentLengthOffset = 20;
inline constexpr std::size_t kMaxCommentLength = 0xffff;

// A 32-bit size or offset, or a 16-bit disk number, whose value is in the ZIP64 extra field.
inline constexpr std::uint32_t kInZip64Field = 0xffffffff;
inline constexpr std::uint16_t kDiskInZip64Field = 0xffff;

// General-purpose flag bits.
inline constexpr std::uint16_t kFlagEncrypted = 0x0001;
inline constexpr std::uint16_t kFlagDataDescriptor = 0x0008;
inline constexpr std::uint16_t kFlagUtf8 = 0x0800;

// Extra-field ids.
inline constexpr std::uint16_t kExtraZip64 = 0x0001;
inline constexpr std::uint16_t kExtraUnixTimes = 0x5455;  // "UT"

// Compression methods.
inline constexpr std::uint16_t kMethodStored = 0;
inline constexpr std::uint16_t kMethodDeflated = 8;

// External attributes that mark a folder: MS-DOS's directory bit in the low byte, Unix's S_IFDIR
// in the high 16 bits.
inline constexpr std::uint32_t kDosDirectory = 0x10;
inline constexpr std::uint32_t kUnixDirectory = 0x40000000;

}  // namespace zr::install::zip
