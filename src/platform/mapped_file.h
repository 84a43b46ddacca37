// The file a download writes: created new at its full size and filled through views of a file
// mapping. Views are windows of a few MB that follow the data, so that a file of up to 2 GiB
// fits a 32-bit address space and resident memory does not grow with the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/error.h"

namespace zr::platform {

// Size of the file at path if it can be opened for reading, else nothing.
std::optional<std::int64_t> readable_file_size(const std::string& path);

class MappedFile {
  public:
    static constexpr std::size_t kWindow = 8u << 20;
    // Longest span that view() hands out in one piece.
    static constexpr std::size_t kMaxSpan = 1u << 20;

    MappedFile();
    ~MappedFile();
    MappedFile(MappedFile&&) noexcept;
    MappedFile& operator=(MappedFile&&) noexcept;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    // Fails if the path exists: never overwrites. Readers and writers may share the file.
    Status create(const std::string& path, std::int64_t size);
    // Writable memory for [pos, pos + length) of the file, length at most kMaxSpan. Valid until
    // the next view() or close(); earlier windows are unmapped as the data advances.
    Status view(std::int64_t pos, std::size_t length, char*& out);
    // Unmaps and closes; the file keeps its full size.
    void close();

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace zr::platform
