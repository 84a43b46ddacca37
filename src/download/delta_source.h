// The package kept from the last update, as the download sees it: it reads the new package's end,
// plans which of its bytes can come from the kept package and which must be fetched, hands out
// the kept bytes and proves the rebuilt file against the end's signature. The installation's
// layer implements it (install/delta.h), so that the download never reads a ZIP itself.
//
// A task drives it on its connection thread, one call at a time: open(), then read_end() with the
// last kEndRequest bytes of the new package (and, while it asks for them, the bytes before
// those), then the plan's pieces in order, each one's bytes given to absorb() as they go into
// the file, then proven(). Any failure on the way means one whole download instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/error.h"

namespace zr::download {

// The first request asks for this many bytes at the end of the package (Range: bytes=-65536).
inline constexpr std::uint64_t kEndRequest = 65536;
// read_end() is called at most this many times for one end: with the last kEndRequest bytes,
// then with the ZIP64 end record or the rest of a long central directory that lie before them.
// It answers kWhole rather than ask for more a third time, so its caller needn't count.
inline constexpr int kMaxEndRounds = 3;
// The most bytes of the end that the download ever holds: the end request, and before it a
// central directory as long as the ZIP reader takes (16 MiB) with the ZIP64 end records.
inline constexpr std::uint64_t kMaxEndBytes = kEndRequest + (16u << 20) + 4096;
// Ranges of the server less than this far apart are fetched as one.
inline constexpr std::uint64_t kMergeGap = 65536;
// Requests for the body at most; a plan that needs more fetches the whole package.
inline constexpr std::size_t kMaxRangeRequests = 64;

// One stretch of the new package, [offset, offset + length).
struct DeltaPiece {
    enum class From : std::uint8_t {
        kKept,    // copied from the kept package, at kept_offset
        kServer,  // fetched with one range request
        kEnd,     // the end bytes that read_end() was given
    };
    From from = From::kServer;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::uint64_t kept_offset = 0;
};

// What the new package's end says, for the run log: proven by the signature's global signature
// against the trusted keys.
struct NewPackageEnd {
    std::uint64_t size = 0;
    std::size_t entries = 0;
    std::string version;  // "A.B.C.D" from the trusted comment
    std::string key_id;
};

struct DeltaPlan {
    NewPackageEnd end;
    // Cover the package from its first byte to its last, in order, without a gap.
    std::vector<DeltaPiece> pieces;
    std::size_t copied_entries = 0;   // entries with bytes from the kept package
    std::size_t fetched_entries = 0;  // entries fetched whole
    std::uint64_t copied_bytes = 0;
    std::uint64_t fetched_bytes = 0;  // with the end's
    std::size_t requests = 0;         // kServer pieces
};

struct EndReading {
    enum class Verdict : std::uint8_t {
        kPlan,   // plan holds the way to rebuild the package
        kMore,   // ask for the bytes from more_from up to the end bytes held, then read again
        kWhole,  // fetch the whole package; why says why
    };
    Verdict verdict = Verdict::kWhole;
    std::uint64_t more_from = 0;
    Status why;
    bool end_known = false;  // plan.end holds the end's facts (also when the verdict is kWhole)
    DeltaPlan plan;
};

class DeltaSource {
  public:
    virtual ~DeltaSource() = default;

    // Reads the kept package with the strict reader; fails when there is none or it is refused,
    // and then the download asks for nothing but the whole package.
    virtual Status open() = 0;

    // size: the new package's, from the first answer's Content-Range; end: its bytes from
    // end_from to its last. Every byte of it is hostile input.
    virtual EndReading read_end(std::uint64_t size, std::uint64_t end_from,
                                std::span<const std::uint8_t> end) = 0;

    // Bytes of the kept package, for a kKept piece.
    virtual Status read_kept(std::uint64_t offset, std::span<std::uint8_t> into) = 0;

    // The rebuilt package's bytes as they went into the file, in order from its first byte:
    // offset must be where the last call ended.
    virtual Status absorb(std::uint64_t offset, std::span<const std::uint8_t> bytes) = 0;

    // Once every byte is absorbed: ok when the rebuilt package is exactly the one that the
    // end's signature signed.
    virtual Status proven() = 0;
};

// Made afresh for each task by the layer that knows where the kept package lies and which keys
// are trusted.
using DeltaSourceMaker = std::function<std::unique_ptr<DeltaSource>()>;

}  // namespace zr::download
