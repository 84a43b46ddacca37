// Helpers of the delta tests: signed packages of real makers, and the download's side of the
// delta played over bytes in memory (the server's file), as the download service plays it.
#pragma once

#include <string>
#include <vector>

#include "../../status_assert.h"
#include "install/delta.h"
#include "install/package_check.h"
#include "support.h"
#include "tools/package_maker.h"

namespace zr::test {

using install::PublicKey;
using Piece = download::DeltaPiece;
using EndVerdict = download::EndReading::Verdict;

inline std::vector<PublicKey> test_keys() {
    std::vector<PublicKey> keys;
    EXPECT_TRUE(is_ok(install::parse_public_keys(public_key("test.pub"), keys)));
    return keys;
}

// The archive at path signed by minisign with the test key and the signature embedded.
inline Bytes signed_package(const fs::path& path, const std::string& version = "2.0.0.0") {
    const std::string sig = minisign(path, "version=" + version);
    Bytes bytes = read_file(path);
    const Status embedded = pack::embed_signature(bytes, sig);
    EXPECT_TRUE(embedded.ok()) << embedded.message();
    return bytes;
}

inline Bytes signed_bytes(const Bytes& archive, const TempDir& tmp,
                          const std::string& version = "2.0.0.0") {
    static int n = 0;
    const fs::path path = tmp.path() / ("unsigned-" + std::to_string(++n) + ".zip");
    write_file(path, archive);
    return signed_package(path, version);
}

// Signs an archive without a comment that the maker's code would refuse to sign (a hostile
// server's package, signed all the same): the comment length and the signature set by hand.
inline Bytes signed_as_it_is(Bytes archive, const TempDir& tmp) {
    static int n = 0;
    const fs::path path = tmp.path() / ("raw-" + std::to_string(++n) + ".zip");
    write_file(path, archive);
    const std::string sig = minisign(path, "version=2.0.0.0");
    archive[archive.size() - 2] = static_cast<std::uint8_t>(sig.size());
    archive[archive.size() - 1] = static_cast<std::uint8_t>(sig.size() >> 8);
    archive.insert(archive.end(), sig.begin(), sig.end());
    return archive;
}

// What a delta download did against a server holding `served`.
struct DeltaRun {
    Status opened;
    download::EndReading reading;          // the last answer of read_end()
    std::vector<std::uint64_t> end_asked;  // where each end request began
    Bytes rebuilt;
    Status proof;
    std::uint64_t sent = 0;  // bytes the server sent
    std::size_t requests = 0;
    bool proven() const { return reading.verdict == EndVerdict::kPlan && proof.ok(); }
};

// The download's side: the end, more while asked, then the pieces in order, each given to the
// proof in the download's read size, and the proof.
inline DeltaRun run_delta(const fs::path& kept, const Bytes& served,
                          const std::vector<PublicKey>& trusted) {
    DeltaRun run;
    auto source = install::make_delta_source(kept.string(), trusted);
    run.opened = source->open();
    if (!run.opened.ok()) {
        return run;
    }
    const std::uint64_t size = served.size();
    std::uint64_t end_from = size > download::kEndRequest ? size - download::kEndRequest : 0;
    Bytes end(served.begin() + static_cast<std::ptrdiff_t>(end_from), served.end());
    run.end_asked.push_back(end_from);
    run.sent += end.size();
    ++run.requests;
    for (;;) {
        run.reading = source->read_end(size, end_from, end);
        if (run.reading.verdict != EndVerdict::kMore) {
            break;
        }
        const std::uint64_t from = run.reading.more_from;
        EXPECT_LT(from, end_from);
        if (from >= end_from || run.end_asked.size() > 10) {
            return run;
        }
        end.insert(end.begin(), served.begin() + static_cast<std::ptrdiff_t>(from),
                   served.begin() + static_cast<std::ptrdiff_t>(end_from));
        run.sent += end_from - from;
        ++run.requests;
        run.end_asked.push_back(from);
        end_from = from;
    }
    if (run.reading.verdict != EndVerdict::kPlan) {
        return run;
    }
    run.rebuilt.assign(size, 0);
    std::uint64_t at = 0;
    for (const Piece& p : run.reading.plan.pieces) {
        EXPECT_EQ(p.offset, at) << "the pieces leave a gap or overlap";
        EXPECT_GT(p.length, 0u);
        if (p.offset != at || p.length > size - at) {
            return run;
        }
        std::uint8_t* into = run.rebuilt.data() + p.offset;
        switch (p.from) {
            case Piece::From::kKept:
                if (Status read = source->read_kept(p.kept_offset, std::span(into, p.length));
                    !read.ok()) {
                    run.proof = read;
                    return run;
                }
                break;
            case Piece::From::kServer:
                std::copy_n(served.begin() + static_cast<std::ptrdiff_t>(p.offset), p.length, into);
                run.sent += p.length;
                ++run.requests;
                break;
            case Piece::From::kEnd:
                EXPECT_EQ(p.offset, end_from);
                std::copy_n(end.begin() + static_cast<std::ptrdiff_t>(p.offset - end_from),
                            p.length, into);
                break;
        }
        for (std::uint64_t done = 0; done < p.length;) {
            const std::uint64_t n = std::min<std::uint64_t>(20480, p.length - done);
            if (Status absorbed = source->absorb(p.offset + done, std::span(into + done, n));
                !absorbed.ok()) {
                run.proof = absorbed;
                return run;
            }
            done += n;
        }
        at += p.length;
    }
    EXPECT_EQ(at, size);
    run.proof = source->proven();
    return run;
}

}  // namespace zr::test
