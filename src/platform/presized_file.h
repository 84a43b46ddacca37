// The file a download writes: created new at its full size (on Windows a file mapping of that
// size holds it so while the file is open; on POSIX its blocks are reserved) and filled with
// positioned writes through the file handle. No view is ever mapped, so a write that the disk
// cannot take comes back as a failed call (a full disk, a network drive gone) instead of an
// in-page fault inside a copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/error.h"

namespace zr::platform {

// Size of the file at path if it can be opened for reading, else nothing.
std::optional<std::int64_t> readable_file_size(const std::string& path);

class PresizedFile {
  public:
    PresizedFile();
    ~PresizedFile();
    PresizedFile(PresizedFile&&) noexcept;
    PresizedFile& operator=(PresizedFile&&) noexcept;
    PresizedFile(const PresizedFile&) = delete;
    PresizedFile& operator=(const PresizedFile&) = delete;

    // Fails if the path exists: never overwrites. Readers and writers may share the file.
    Status create(const std::string& path, std::int64_t size);
    // Stores bytes at pos, all of them or an error (the disk is full, the medium went away);
    // [pos, pos + size) must lie inside the file.
    Status write(std::int64_t pos, std::span<const char> bytes);
    // Gives the open file another full size, held as create() holds it (the file on the server
    // was replaced by one of another length); the bytes below both sizes stay.
    Status resize(std::int64_t size);
    // Closes; the file keeps its full size.
    void close();

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace zr::platform
