// The ZIP reader end to end on hostile bytes: end record, central directory, local headers,
// names and the inflate path of every entry.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "install/entry_names.h"
#include "install/zip_archive.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zr::install;
    const MemorySource source(std::span<const std::uint8_t>(data, size));
    ZipArchive archive;
    if (!read_archive(source, archive).ok()) {
        return 0;
    }
    for (const ZipEntry& e : archive.entries) {
        std::vector<std::string> parts;
        (void)entry_components(e, parts);
        std::uint64_t total = 0;
        (void)decode_entry(source, e, [&](std::span<const std::uint8_t> piece) -> zr::Status {
            total += piece.size();
            if (total > e.uncompressed_size) {
                __builtin_trap();  // the reader must never hand out more than the entry declares
            }
            return {};
        });
    }
    return 0;
}
