// The delta's planner on hostile bytes: a kept package and a new package's end, as a server
// could send it. Input: the kept package's length (4 bytes, little-endian), the kept package,
// the new package's size (4 bytes), then its last bytes up to that size. Whatever the plan, it
// covers the new package in order, copies only from inside the kept one and keeps its limits.
#include <cstddef>
#include <cstdint>
#include <span>

#include "install/delta.h"

namespace {

using namespace zr;
using namespace zr::install;

// The tests' public key (tests/fixtures/test.pub), so that the seeds' signatures pass.
constexpr const char* kTestKey = "RWRQ4iD2UHj8aIacwIUgRe0ZA9E0NIbmqzVwckWzCGp4FWHt1ewDVE8r";

std::uint32_t le32(std::span<const std::uint8_t> b) {
    return static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
           (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
}

void require(bool holds) {
    if (!holds) {
        __builtin_trap();
    }
}

void check_plan(const download::DeltaPlan& plan, std::uint64_t size, std::uint64_t end_from,
                std::uint64_t kept_size) {
    using From = download::DeltaPiece::From;
    std::uint64_t at = 0;
    std::uint64_t fetched = 0;
    std::size_t requests = 0;
    for (const download::DeltaPiece& p : plan.pieces) {
        require(p.offset == at && p.length > 0 && p.length <= size - at);
        if (p.from == From::kKept) {
            require(p.kept_offset <= kept_size && p.length <= kept_size - p.kept_offset);
            require(p.offset + p.length <= end_from);
        } else if (p.from == From::kServer) {
            ++requests;
            fetched += p.length;
            require(p.offset + p.length <= end_from);
        } else {
            require(p.offset == end_from && p.length == size - end_from);
            fetched += p.length;
        }
        at += p.length;
    }
    require(at == size && requests == plan.requests && fetched == plan.fetched_bytes);
    require(end_from == 0 || (requests <= download::kMaxRangeRequests && fetched <= size / 2));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    if (input.size() < 8) {
        return 0;
    }
    const std::size_t kept_length = std::min<std::size_t>(le32(input), input.size() - 8);
    const auto kept_bytes = input.subspan(4, kept_length);
    const auto rest = input.subspan(4 + kept_length);
    const auto end = rest.subspan(4);
    const std::uint64_t package_size = std::max<std::uint64_t>(le32(rest), end.size());
    static const std::vector<PublicKey> trusted = [] {
        std::vector<PublicKey> keys;
        require(parse_public_keys(kTestKey, keys).ok());
        return keys;
    }();

    // A kept package that the reader refuses gives no delta; the end is read all the same.
    const MemorySource kept_source(kept_bytes);
    ZipArchive kept;
    if (!read_archive(kept_source, kept).ok()) {
        kept = ZipArchive();
    }
    const std::uint64_t end_from = package_size - end.size();
    DeltaPlanner planner(kept, trusted);
    const DeltaOutline o = planner.read_end(package_size, end_from, end);
    using Verdict = download::EndReading::Verdict;
    if (o.reading.verdict == Verdict::kMore) {
        require(o.reading.more_from < end_from);
    } else if (o.reading.verdict == Verdict::kPlan) {
        check_plan(o.reading.plan, package_size, end_from, kept_bytes.size());
    } else {
        require(!o.reading.why.ok());
    }
    return 0;
}
