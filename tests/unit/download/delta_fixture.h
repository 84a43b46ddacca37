// What the delta's download tests share, natively and under Wine: the kept package's reader as
// start-up makes it, and the plan that the updater's own planner makes for a pair of packages
// (delta_releases.py makes them), to hold the download's requests against.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "download/delta_source.h"
#include "install/byte_source.h"
#include "install/delta.h"
#include "install/package_check.h"
#include "install/zip_archive.h"

namespace zr::test {

inline std::vector<install::PublicKey> delta_test_keys() {
    // Under Wine the host's root, where the fixtures lie, is drive Z:.
#ifdef _WIN32
    std::ifstream in(std::string("Z:") + ZR_FIXTURES + "/test.pub");
#else
    std::ifstream in(std::string(ZR_FIXTURES) + "/test.pub");
#endif
    std::vector<install::PublicKey> keys;
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("RW")) {
            EXPECT_TRUE(install::parse_public_keys(line, keys).ok());
        }
    }
    return keys;
}

// The kept package's reader, as start-up hands it to the task, for the file at path.
inline download::DeltaSourceMaker kept_package_at(const std::filesystem::path& path) {
    return [path] { return install::make_delta_source(path.string(), delta_test_keys()); };
}

inline std::vector<std::uint8_t> file_bytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The updater's plan for a user who kept `kept` and fetches `served`, with the end's requests as
// the download makes them.
class Planned {
  public:
    Planned(const std::filesystem::path& kept, const std::filesystem::path& served) {
        const std::vector<std::uint8_t> kept_bytes = file_bytes(kept);
        served_ = file_bytes(served);
        install::ZipArchive archive;
        EXPECT_TRUE(install::read_archive(install::MemorySource(kept_bytes), archive).ok());
        install::DeltaPlanner planner(archive, delta_test_keys());
        const std::uint64_t size = served_.size();
        std::uint64_t from = size > download::kEndRequest ? size - download::kEndRequest : 0;
        ends_.push_back(from);
        for (;;) {
            const std::span<const std::uint8_t> end(served_.data() + from, size - from);
            outline_ = planner.read_end(size, from, end);
            if (outline_.reading.verdict != download::EndReading::Verdict::kMore) {
                break;
            }
            from = outline_.reading.more_from;
            ends_.push_back(from);
        }
    }
    bool delta() const { return outline_.reading.verdict == download::EndReading::Verdict::kPlan; }
    std::string why() const { return outline_.reading.why.message(); }
    const download::DeltaPlan& plan() const { return outline_.reading.plan; }
    std::size_t range_requests() const { return plan().requests; }
    std::size_t end_requests() const { return ends_.size(); }
    std::size_t requests() const { return end_requests() + range_requests(); }
    // The body bytes that the server sends for the delta.
    std::int64_t fetched() const { return static_cast<std::int64_t>(plan().fetched_bytes); }
    // The end's bytes alone.
    std::int64_t end_bytes() const {
        return static_cast<std::int64_t>(served_.size() - ends_.back());
    }
    // Each request's Range, in order.
    std::vector<std::string> ranges() const {
        std::vector<std::string> out{"bytes=-" + std::to_string(download::kEndRequest)};
        for (std::size_t i = 1; i < ends_.size(); ++i) {
            out.push_back("bytes=" + std::to_string(ends_[i]) + "-" +
                          std::to_string(ends_[i - 1] - 1));
        }
        for (const download::DeltaPiece& p : plan().pieces) {
            if (p.from == download::DeltaPiece::From::kServer) {
                out.push_back("bytes=" + std::to_string(p.offset) + "-" +
                              std::to_string(p.offset + p.length - 1));
            }
        }
        return out;
    }
    const download::DeltaPiece* first_kept() const {
        for (const download::DeltaPiece& p : plan().pieces) {
            if (p.from == download::DeltaPiece::From::kKept) {
                return &p;
            }
        }
        return nullptr;
    }
    const std::vector<std::uint8_t>& served() const { return served_; }

  private:
    std::vector<std::uint8_t> served_;
    std::vector<std::uint64_t> ends_;
    install::DeltaOutline outline_;
};

}  // namespace zr::test
