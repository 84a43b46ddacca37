/*
 * Reads archive bytes at an offset from a file or from memory, refusing a range that leaves the
 * archive before any byte is fetched.
 */
#include "install/byte_source.h"

#include <cstring>
#include <string>

namespace zr::install {

Status FileSource::read_at(std::uint64_t offset, std::span<std::uint8_t> data) const {
    // Subtracting after the offset test avoids the wrap that offset + size could suffer.
    if (offset > size_ || data.size() > size_ - offset) {
        return Status(ErrorKind::kFormat,
                      "read past the end of the archive at " + std::to_string(offset));
    }
    return file_.read_at(offset, data);
}

Status MemorySource::read_at(std::uint64_t offset, std::span<std::uint8_t> data) const {
    if (offset > bytes_.size() || data.size() > bytes_.size() - offset) {
        return Status(ErrorKind::kFormat,
                      "read past the end of the archive at " + std::to_string(offset));
    }
    // An empty span may hold a null pointer, which memcpy must not get.
    if (!data.empty()) {
        std::memcpy(data.data(), bytes_.data() + offset, data.size());
    }
    return {};
}

}  // namespace zr::install
