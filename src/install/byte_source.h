// Where the archive's bytes come from: the package file through its one open handle, or memory
// in tests and fuzzing.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/error.h"
#include "platform/files.h"

namespace zr::install {

class ByteSource {
  public:
    virtual ~ByteSource() = default;
    virtual std::uint64_t size() const = 0;
    // Exactly data.size() bytes from offset; may be called from several threads at once.
    virtual Status read_at(std::uint64_t offset, std::span<std::uint8_t> data) const = 0;
};

class FileSource final : public ByteSource {
  public:
    FileSource(const platform::File& file, std::uint64_t size) : file_(file), size_(size) {}
    std::uint64_t size() const override { return size_; }
    Status read_at(std::uint64_t offset, std::span<std::uint8_t> data) const override;

  private:
    const platform::File& file_;
    std::uint64_t size_;
};

class MemorySource final : public ByteSource {
  public:
    explicit MemorySource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    std::uint64_t size() const override { return bytes_.size(); }
    Status read_at(std::uint64_t offset, std::span<std::uint8_t> data) const override;

  private:
    std::span<const std::uint8_t> bytes_;
};

}  // namespace zr::install
