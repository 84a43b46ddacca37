#include "install/delta.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "install/zip_format.h"
#include "platform/files.h"

namespace zr::install {
namespace {

using download::DeltaPiece;

static_assert(download::kMaxEndBytes >= download::kEndRequest + kMaxCentralDirectory +
                                            zip::kZip64EndRecordSize + zip::kZip64LocatorSize,
              "the end held must take the longest central directory that the reader takes");
using Verdict = download::EndReading::Verdict;

DeltaOutline whole(Status why) {
    DeltaOutline o;
    o.reading.verdict = Verdict::kWhole;
    o.reading.why = std::move(why);
    return o;
}

Status refused(std::string detail) {
    return Status(ErrorKind::kFormat, "new package's end: " + std::move(detail));
}

// The new package as far as the download holds it: its size, and its bytes from end_from on. A
// read before them fails, and the lowest such read says from where more is needed.
class EndSource final : public ByteSource {
  public:
    EndSource(std::uint64_t size, std::uint64_t end_from, std::span<const std::uint8_t> end)
        : size_(size), end_from_(end_from), end_(end) {}
    std::uint64_t size() const override { return size_; }
    Status read_at(std::uint64_t offset, std::span<std::uint8_t> data) const override {
        if (offset > size_ || data.size() > size_ - offset) {
            return Status(ErrorKind::kFormat,
                          "read past the end of the archive at " + std::to_string(offset));
        }
        if (offset < end_from_) {
            missing_ = std::min(missing_.value_or(offset), offset);
            return Status(ErrorKind::kFormat,
                          "bytes at " + std::to_string(offset) + " lie before the end held");
        }
        if (!data.empty()) {
            std::memcpy(data.data(), end_.data() + (offset - end_from_), data.size());
        }
        return {};
    }
    std::optional<std::uint64_t> missing() const { return missing_; }

  private:
    std::uint64_t size_;
    std::uint64_t end_from_;
    std::span<const std::uint8_t> end_;
    mutable std::optional<std::uint64_t> missing_;
};

// One entry's record in the new package: from its local header to the next record, or to the
// central directory.
struct Record {
    std::size_t entry = 0;
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
};

// The records in the order of their offsets, checked as far as the central directory alone can
// tell: the first begins the archive, none overlaps another, each holds at least its header, its
// name and its data. The rest (local headers, descriptors) the final hash proves.
Status lay_out(const ZipArchive& directory, std::vector<Record>& records) {
    const auto& entries = directory.entries;
    records.clear();
    records.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        records.push_back({i, entries[i].local_offset, 0});
    }
    std::sort(records.begin(), records.end(),
              [](const Record& a, const Record& b) { return a.begin < b.begin; });
    const std::uint64_t first = records.empty() ? directory.central_offset : records[0].begin;
    if (first != 0) {
        return refused(std::to_string(first) +
                       " bytes before the first record belong to no record");
    }
    for (std::size_t k = 0; k < records.size(); ++k) {
        Record& r = records[k];
        r.end = k + 1 < records.size() ? records[k + 1].begin : directory.central_offset;
        const ZipEntry& e = entries[r.entry];
        const std::uint64_t least =
            zip::kLocalHeaderSize + e.stored_name.size() + e.compressed_size;
        if (r.end < r.begin || r.end - r.begin < least) {
            return refused("entry " + std::to_string(r.entry + 1) + " \"" + e.stored_name +
                           "\" has no room for its header and data before the next record");
        }
    }
    std::unordered_set<std::string_view> names;
    for (const ZipEntry& e : entries) {
        if (!names.insert(e.stored_name).second) {
            return refused("two entries named \"" + e.stored_name + "\"");
        }
    }
    return {};
}

bool same_data(const ZipEntry& a, const ZipEntry& b) {
    return a.crc32 == b.crc32 && a.compressed_size == b.compressed_size &&
           a.uncompressed_size == b.uncompressed_size && a.method == b.method && a.flags == b.flags;
}

// Whether the new entry's local header can be taken for the kept one's: the kept one holds
// nothing that its central header does not show, and the central headers agree on every field
// that a local header repeats (same_data() has compared the others).
bool same_local_header(const ZipEntry& fresh, const ZipEntry& kept) {
    const bool foreseeable =
        kept.local_extra == LocalExtra::kEmpty ||
        (kept.local_extra == LocalExtra::kAsCentral && fresh.central_extra == kept.central_extra);
    return foreseeable && fresh.version_needed == kept.version_needed &&
           fresh.dos_time == kept.dos_time && fresh.dos_date == kept.dos_date;
}

struct Copy {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::uint64_t kept_offset = 0;
    std::uint64_t end() const { return offset + length; }
};

struct Range {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::uint64_t end() const { return offset + length; }
};

// What each record of the new package can take from the kept one, in offset order, up to
// end_from (the bytes after it are held already).
std::vector<Copy> copies_for(const ZipArchive& kept, const ZipArchive& fresh,
                             const std::vector<Record>& records, std::uint64_t end_from) {
    // A name that the kept package holds twice gives no copy: which one would it be?
    std::unordered_map<std::string_view, const ZipEntry*> by_name;
    for (const ZipEntry& e : kept.entries) {
        const auto [at, added] = by_name.emplace(e.stored_name, &e);
        if (!added) {
            at->second = nullptr;
        }
    }
    std::vector<Copy> copies;
    for (const Record& r : records) {
        const ZipEntry& e = fresh.entries[r.entry];
        const auto found = by_name.find(e.stored_name);
        if (found == by_name.end() || found->second == nullptr || !same_data(e, *found->second)) {
            continue;
        }
        const ZipEntry& k = *found->second;
        const std::uint64_t length = k.record_end - k.local_offset;
        if (r.end - r.begin != length) {
            continue;
        }
        Copy c{r.begin, length, k.local_offset};
        if (!same_local_header(e, k)) {
            const std::uint64_t header = k.data_offset - k.local_offset;
            c = {r.begin + header, length - header, k.data_offset};
        }
        if (c.offset >= end_from || c.length == 0) {
            continue;
        }
        c.length = std::min(c.length, end_from - c.offset);
        copies.push_back(c);
    }
    return copies;
}

// The bytes before end_from that no copy covers, as requests: neighbours less than kMergeGap
// apart become one request, and the copies between them go.
std::vector<Range> requests_for(std::vector<Copy>& copies, std::uint64_t end_from) {
    std::vector<Range> ranges;
    std::uint64_t at = 0;
    for (const Copy& c : copies) {
        if (c.offset > at) {
            ranges.push_back({at, c.offset - at});
        }
        at = c.end();
    }
    if (at < end_from) {
        ranges.push_back({at, end_from - at});
    }
    std::vector<Range> merged;
    for (const Range& r : ranges) {
        if (!merged.empty() && r.offset - merged.back().end() < download::kMergeGap) {
            merged.back().length = r.end() - merged.back().offset;
        } else {
            merged.push_back(r);
        }
    }
    // A copy lies wholly inside a merged request or wholly outside every request.
    std::size_t m = 0;
    std::erase_if(copies, [&](const Copy& c) {
        while (m < merged.size() && merged[m].end() <= c.offset) {
            ++m;
        }
        return m < merged.size() && merged[m].offset <= c.offset;
    });
    // Neighbouring copies of neighbouring kept bytes are one read.
    std::vector<Copy> joined;
    for (const Copy& c : copies) {
        if (!joined.empty() && joined.back().end() == c.offset &&
            joined.back().kept_offset + joined.back().length == c.kept_offset) {
            joined.back().length += c.length;
        } else {
            joined.push_back(c);
        }
    }
    copies = std::move(joined);
    return merged;
}

std::uint64_t overlap(std::uint64_t a0, std::uint64_t a1, std::uint64_t b0, std::uint64_t b1) {
    const std::uint64_t lo = std::max(a0, b0);
    const std::uint64_t hi = std::min(a1, b1);
    return hi > lo ? hi - lo : 0;
}

}  // namespace

DeltaOutline plan_delta(const ZipArchive& kept, std::uint64_t size, std::uint64_t end_from,
                        std::span<const std::uint8_t> end, const std::vector<PublicKey>& trusted) {
    if (end_from > size || end.size() != size - end_from) {
        return whole(refused("the bytes held do not end at the package's size"));
    }
    if (size > kMaxArchiveSize) {
        return whole(Status(ErrorKind::kLimit, "new package: 2 GiB or larger"));
    }
    const EndSource source(size, end_from, end);
    ZipArchive fresh;
    if (Status read = read_directory(source, fresh, end_from); !read.ok()) {
        const auto missing = source.missing();
        if (!missing) {
            return whole(std::move(read));
        }
        if (size - *missing > download::kMaxEndBytes) {
            return whole(refused("its directory reaches back to byte " + std::to_string(*missing) +
                                 ", more than " + std::to_string(download::kMaxEndBytes) +
                                 " bytes before its end"));
        }
        if (size - *missing > size / 2) {
            return whole(refused("its directory reaches back to byte " + std::to_string(*missing) +
                                 ", more than half of the package"));
        }
        DeltaOutline o;
        o.reading.verdict = Verdict::kMore;
        o.reading.more_from = *missing;
        return o;
    }
    DeltaOutline o;
    download::NewPackageEnd& facts = o.reading.plan.end;
    o.reading.end_known = true;
    facts.size = size;
    facts.entries = fresh.entries.size();
    FileVersion version{};
    if (Status found = find_signature(fresh.comment, trusted, o.signature, o.key); !found.ok()) {
        o.reading.verdict = Verdict::kWhole;
        o.reading.why = std::move(found);
        return o;
    }
    facts.key_id = key_id_text(o.signature.key_id);
    if (Status proven = prove_trusted_comment(o.signature, o.key, version); !proven.ok()) {
        o.reading.verdict = Verdict::kWhole;
        o.reading.why = std::move(proven);
        return o;
    }
    facts.version = version_text(version);
    o.comment_length_offset = fresh.comment_length_offset();
    std::vector<Record> records;
    if (Status laid_out = lay_out(fresh, records); !laid_out.ok()) {
        o.reading.verdict = Verdict::kWhole;
        o.reading.why = std::move(laid_out);
        return o;
    }

    std::vector<Copy> copies = copies_for(kept, fresh, records, end_from);
    const std::vector<Range> requests = requests_for(copies, end_from);

    download::DeltaPlan& plan = o.reading.plan;
    std::size_t c = 0;
    std::size_t r = 0;
    while (c < copies.size() || r < requests.size()) {
        if (r == requests.size() || (c < copies.size() && copies[c].offset < requests[r].offset)) {
            plan.pieces.push_back({DeltaPiece::From::kKept, copies[c].offset, copies[c].length,
                                   copies[c].kept_offset});
            plan.copied_bytes += copies[c].length;
            ++c;
        } else {
            plan.pieces.push_back(
                {DeltaPiece::From::kServer, requests[r].offset, requests[r].length, 0});
            plan.fetched_bytes += requests[r].length;
            ++r;
        }
    }
    if (end_from < size) {
        plan.pieces.push_back({DeltaPiece::From::kEnd, end_from, size - end_from, 0});
        plan.fetched_bytes += size - end_from;
    }
    plan.requests = requests.size();

    o.entries.resize(fresh.entries.size());
    std::size_t at = 0;
    for (const Record& rec : records) {
        PlannedEntry& p = o.entries[rec.entry];
        p.stored_name = fresh.entries[rec.entry].stored_name;
        p.offset = rec.begin;
        while (at < copies.size() && copies[at].end() <= rec.begin) {
            ++at;
        }
        for (std::size_t k = at; k < copies.size() && copies[k].offset < rec.end; ++k) {
            p.copied += overlap(rec.begin, rec.end, copies[k].offset, copies[k].end());
        }
        p.fetched = rec.end - rec.begin - p.copied;
        ++(p.copied > 0 ? plan.copied_entries : plan.fetched_entries);
    }

    if (end_from == 0) {
        o.reading.verdict = Verdict::kPlan;  // the end is the whole package
        return o;
    }
    if (plan.requests > download::kMaxRangeRequests) {
        o.reading.verdict = Verdict::kWhole;
        o.reading.why =
            Status(ErrorKind::kLimit, "the changes need " + std::to_string(plan.requests) +
                                          " range requests, more than " +
                                          std::to_string(download::kMaxRangeRequests));
        return o;
    }
    if (plan.fetched_bytes > size / 2) {
        o.reading.verdict = Verdict::kWhole;
        o.reading.why = Status(ErrorKind::kLimit,
                               "the changes need " + std::to_string(plan.fetched_bytes) + " of " +
                                   std::to_string(size) + " bytes, more than half of the package");
        return o;
    }
    o.reading.verdict = Verdict::kPlan;
    return o;
}

DeltaOutline DeltaPlanner::read_end(std::uint64_t size, std::uint64_t end_from,
                                    std::span<const std::uint8_t> end) {
    ++rounds_;
    DeltaOutline o = plan_delta(kept_, size, end_from, end, trusted_);
    if (o.reading.verdict == Verdict::kMore && rounds_ >= download::kMaxEndRounds) {
        o = whole(refused("still lacks the bytes before " + std::to_string(o.reading.more_from) +
                          " after " + std::to_string(rounds_) + " requests"));
    }
    o.end_requests = rounds_;
    return o;
}

DeltaOutline plan_from_package(const ZipArchive& kept, const ByteSource& new_package,
                               const std::vector<PublicKey>& trusted) {
    DeltaPlanner planner(kept, trusted);
    const std::uint64_t size = new_package.size();
    std::uint64_t end_from = size > download::kEndRequest ? size - download::kEndRequest : 0;
    std::vector<std::uint8_t> end(static_cast<std::size_t>(size - end_from));
    if (Status read = new_package.read_at(end_from, end); !read.ok()) {
        return whole(std::move(read));
    }
    for (;;) {
        DeltaOutline o = planner.read_end(size, end_from, end);
        if (o.reading.verdict != Verdict::kMore) {
            return o;
        }
        std::vector<std::uint8_t> more(static_cast<std::size_t>(end_from - o.reading.more_from));
        if (Status read = new_package.read_at(o.reading.more_from, more); !read.ok()) {
            return whole(std::move(read));
        }
        end.insert(end.begin(), more.begin(), more.end());
        end_from = o.reading.more_from;
    }
}

namespace {

// The kept package in the run directory, read through one handle that keeps writers out.
class KeptPackage final : public download::DeltaSource {
  public:
    KeptPackage(std::string path, std::vector<PublicKey> trusted)
        : path_(std::move(path)), trusted_(std::move(trusted)) {}

    Status open() override {
        if (Status opened = platform::File::open_read(path_, file_); !opened.ok()) {
            return opened;
        }
        std::uint64_t size = 0;
        if (Status sized = file_.size(size); !sized.ok()) {
            return sized;
        }
        source_.emplace(file_, size);
        if (Status read = read_archive(*source_, archive_); !read.ok()) {
            source_.reset();
            return read;
        }
        planner_.emplace(archive_, trusted_);
        return {};
    }

    download::EndReading read_end(std::uint64_t size, std::uint64_t end_from,
                                  std::span<const std::uint8_t> end) override {
        expected_.reset();
        if (!planner_) {
            return whole(Status(ErrorKind::kIo, "the kept package is not open")).reading;
        }
        DeltaOutline o = planner_->read_end(size, end_from, end);
        if (o.reading.verdict == Verdict::kPlan) {
            expected_.emplace(o, size, end_from, end);
        }
        return std::move(o.reading);
    }

    Status read_kept(std::uint64_t offset, std::span<std::uint8_t> into) override {
        if (!source_) {
            return Status(ErrorKind::kIo, "the kept package is not open");
        }
        return source_->read_at(offset, into);
    }

    Status absorb(std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
        if (!expected_) {
            return Status(ErrorKind::kFormat, "rebuilt package: no plan to prove it by");
        }
        Expected& x = *expected_;
        if (offset != x.hash.taken() || bytes.size() > x.size - offset) {
            return Status(ErrorKind::kFormat, "rebuilt package: bytes at " +
                                                  std::to_string(offset) + " out of their order");
        }
        // The hash leaves the comment length and the comment out: they must be the bytes read.
        if (offset + bytes.size() > x.unhashed_from) {
            const std::uint64_t from = std::max(offset, x.unhashed_from);
            const auto n = static_cast<std::size_t>(offset + bytes.size() - from);
            if (std::memcmp(bytes.data() + (from - offset),
                            x.unhashed.data() + (from - x.unhashed_from), n) != 0) {
                return Status(ErrorKind::kSignature,
                              "rebuilt package: its comment differs from the one read");
            }
        }
        return x.hash.add(bytes);
    }

    Status proven() override {
        if (!expected_) {
            return Status(ErrorKind::kFormat, "rebuilt package: no plan to prove it by");
        }
        Expected& x = *expected_;
        if (x.hash.taken() != x.size) {
            return Status(ErrorKind::kFormat, "rebuilt package: " + std::to_string(x.hash.taken()) +
                                                  " of its " + std::to_string(x.size) +
                                                  " bytes absorbed");
        }
        std::array<std::uint8_t, 64> hash{};
        if (Status finished = x.hash.finish(hash); !finished.ok()) {
            return finished;
        }
        if (!ed25519_verify(x.key.key, hash, x.signature.signature)) {
            return Status(ErrorKind::kSignature,
                          "rebuilt package: differs from the one that its signature signed");
        }
        return {};
    }

  private:
    struct Expected {
        Expected(const DeltaOutline& o, std::uint64_t package_size, std::uint64_t end_from,
                 std::span<const std::uint8_t> end)
            : signature(o.signature),
              key(o.key),
              size(package_size),
              unhashed_from(o.comment_length_offset),
              unhashed(end.begin() + static_cast<std::ptrdiff_t>(unhashed_from - end_from),
                       end.end()),
              hash(o.comment_length_offset) {}
        MinisignSignature signature;
        PublicKey key;
        std::uint64_t size;
        // The comment length and the comment as the end held them.
        std::uint64_t unhashed_from;
        std::vector<std::uint8_t> unhashed;
        SignedHash hash;
    };

    std::string path_;
    std::vector<PublicKey> trusted_;
    platform::File file_;
    std::optional<FileSource> source_;
    ZipArchive archive_;
    std::optional<DeltaPlanner> planner_;
    std::optional<Expected> expected_;
};

}  // namespace

std::unique_ptr<download::DeltaSource> make_delta_source(std::string kept_path,
                                                         std::vector<PublicKey> trusted) {
    return std::make_unique<KeptPackage>(std::move(kept_path), std::move(trusted));
}

}  // namespace zr::install
