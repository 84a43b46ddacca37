// Rebuilding the new package from the one kept from the last update: the planner, which the
// download (through download/delta_source.h) and the maker's `zrpack plan` share, and the kept
// package behind the download's DeltaSource.
//
// Where an entry's bytes come from. An entry of the new package whose name, CRC-32, sizes, method
// and flags equal those of a kept entry has its data copied. Its record must be exactly as long
// as the kept one (the next record's offset, or the central directory's, says where it ends): then
// its local header is as long as the kept one and its data begins as far into the record; a
// record of another length is fetched whole. The local header is fetched, except where the kept
// one shows nothing that its central header does not (no local extra field, or the central one's
// bytes) and the new central header equals the kept one: then it is copied too, since a local
// header per entry to fetch would take a request each. Every other byte is fetched. A wrong guess
// (a tool that changed its local headers) makes a file that the final hash refuses, and the
// download fetches the whole package instead: it costs bytes, never a wrong package.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "download/delta_source.h"
#include "install/byte_source.h"
#include "install/package_check.h"
#include "install/zip_archive.h"

namespace zr::install {

// How one entry of the new package comes.
struct PlannedEntry {
    std::string stored_name;
    std::uint64_t offset = 0;   // of its record in the new package
    std::uint64_t copied = 0;   // bytes of its record copied from the kept package
    std::uint64_t fetched = 0;  // the rest of its record
};

struct DeltaOutline {
    download::EndReading reading;
    // Once the end has been read: one per entry, in the new central directory's order.
    std::vector<PlannedEntry> entries;
    // For the kPlan verdict: what the rebuilt package must match.
    MinisignSignature signature;
    PublicKey key;
    std::uint64_t comment_length_offset = 0;
    // The requests for the end so far (DeltaPlanner), the first one's included.
    int end_requests = 1;
};

// The plan for a new package of size bytes whose bytes from end_from to its last are end, from
// the kept package (read with read_archive). The end is read with the strict reader's checks and
// its signature proven against the trusted keys; every refusal is a kWhole verdict with its
// reason.
DeltaOutline plan_delta(const ZipArchive& kept, std::uint64_t size, std::uint64_t end_from,
                        std::span<const std::uint8_t> end, const std::vector<PublicKey>& trusted);

// plan_delta() round after round, as the download asks: it never asks for more a third time
// (download::kMaxEndRounds).
class DeltaPlanner {
  public:
    DeltaPlanner(const ZipArchive& kept, std::vector<PublicKey> trusted)
        : kept_(kept), trusted_(std::move(trusted)) {}
    DeltaOutline read_end(std::uint64_t size, std::uint64_t end_from,
                          std::span<const std::uint8_t> end);

  private:
    const ZipArchive& kept_;
    std::vector<PublicKey> trusted_;
    int rounds_ = 0;
};

// The end requests of the download made over a new package at hand: its last kEndRequest bytes,
// then more while the planner asks. For the maker's tool and the tests.
DeltaOutline plan_from_package(const ZipArchive& kept, const ByteSource& new_package,
                               const std::vector<PublicKey>& trusted);

// The kept package at path as the download's DeltaSource; reads nothing until open().
std::unique_ptr<download::DeltaSource> make_delta_source(std::string kept_path,
                                                         std::vector<PublicKey> trusted);

}  // namespace zr::install
