#include "install/journal.h"

#include <zlib.h>

#include <cstdio>
#include <span>

namespace zr::install {
namespace {

constexpr std::string_view kMagic = "zrupdater journal 1\n";
constexpr std::string_view kStaging = "staging";
constexpr std::string_view kCommit = "commit";
constexpr std::string_view kCommitted = "committed";
constexpr std::string_view kCheck = "check ";

std::uint32_t crc_of(std::string_view text) {
    return static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())));
}

std::string hex8(std::uint32_t v) {
    char buf[9];
    std::snprintf(buf, sizeof buf, "%08x", v);
    return buf;
}

bool parse_hex(std::string_view s, std::uint32_t& out) {
    if (s.empty() || s.size() > 8) {
        return false;
    }
    out = 0;
    for (char c : s) {
        int d = -1;
        if (c >= '0' && c <= '9') {
            d = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            d = c - 'a' + 10;
        }
        if (d < 0) {
            return false;
        }
        out = out * 16 + static_cast<std::uint32_t>(d);
    }
    return true;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    for (;;) {
        const std::size_t cut = s.find(sep);
        out.push_back(s.substr(0, cut));
        if (cut == std::string_view::npos) {
            return out;
        }
        s.remove_prefix(cut + 1);
    }
}

// Relative, inside the destination, no part that could lead elsewhere.
bool valid_relative(std::string_view path) {
    if (path.empty()) {
        return false;
    }
    for (std::string_view part : split(path, '/')) {
        if (part.empty() || part == "." || part == "..") {
            return false;
        }
        for (char ch : part) {
            const auto c = static_cast<unsigned char>(ch);
            if (c < 0x20 || c == '\\' || c == ':') {
                return false;
            }
        }
    }
    return true;
}

std::string_view folder_of(std::string_view path) {
    const std::size_t cut = path.rfind('/');
    return cut == std::string_view::npos ? std::string_view() : path.substr(0, cut);
}

std::string_view name_of(std::string_view path) {
    const std::size_t cut = path.rfind('/');
    return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

// One of our names, in the target's own folder.
bool valid_beside(std::string_view name, std::string_view target, std::string_view suffix) {
    return valid_relative(name) && folder_of(name) == folder_of(target) &&
           is_own_name(name_of(name), suffix);
}

Status unreadable(const std::string& why) {
    return Status(ErrorKind::kFormat, "journal: " + why);
}

// The lines of one record, if its check line is complete and matches.
bool take_record(std::string_view& rest, std::vector<std::string_view>& lines) {
    lines.clear();
    std::size_t at = 0;
    for (;;) {
        const std::size_t end = rest.find('\n', at);
        if (end == std::string_view::npos) {
            return false;
        }
        const std::string_view line = rest.substr(at, end - at);
        if (line.starts_with(kCheck)) {
            std::uint32_t want = 0;
            if (!parse_hex(line.substr(kCheck.size()), want) ||
                crc_of(rest.substr(0, at)) != want) {
                return false;
            }
            rest.remove_prefix(end + 1);
            return !lines.empty();
        }
        lines.push_back(line);
        at = end + 1;
    }
}

}  // namespace

bool is_own_name(std::string_view name, std::string_view suffix) {
    if (!name.starts_with("~zr") || !name.ends_with(suffix)) {
        return false;
    }
    const std::string_view digits = name.substr(3, name.size() - 3 - suffix.size());
    if (digits.empty() || digits.size() > 10) {
        return false;
    }
    for (char c : digits) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

Status parse_journal(std::string_view text, JournalContent& out) {
    out = JournalContent{};
    if (!text.starts_with(kMagic)) {
        // Cut off while its first line was being written: ours, and nothing was done yet.
        const bool blank =
            text.find_first_not_of('\0') == std::string_view::npos || kMagic.starts_with(text);
        out.state = blank ? JournalState::kBlank : JournalState::kForeign;
        return {};
    }
    out.state = JournalState::kBlank;
    std::string_view rest = text.substr(kMagic.size());
    std::vector<std::string_view> lines;
    // A record cut off by the end of the run counts as not written, and so does all after it.
    while (take_record(rest, lines)) {
        const std::string_view head = lines[0];
        const std::span body(lines.begin() + 1, lines.end());
        if (head == kStaging && out.state == JournalState::kBlank) {
            for (std::string_view line : body) {
                if (line.starts_with("folder ")) {
                    const std::string_view path = line.substr(7);
                    if (!valid_relative(path)) {
                        return unreadable("a folder outside the destination");
                    }
                    out.folders.emplace_back(path);
                } else if (line.starts_with("file ")) {
                    const auto f = split(line.substr(5), '\t');
                    if (f.size() != 2 || !valid_relative(f[0]) ||
                        !valid_beside(f[1], f[0], kStagedSuffix)) {
                        return unreadable("a staged file that is not ours");
                    }
                    out.staged.push_back(JournalFile{std::string(f[0]), std::string(f[1]), {}, 0});
                } else {
                    return unreadable("an unknown line in the staging record");
                }
            }
            out.state = JournalState::kStaging;
        } else if (head == kCommit && out.state == JournalState::kStaging) {
            for (std::string_view line : body) {
                const auto f = line.starts_with("file ") ? split(line.substr(5), '\t')
                                                         : std::vector<std::string_view>();
                std::uint32_t attributes = 0;
                if (f.size() != 4 || !valid_relative(f[0]) ||
                    !valid_beside(f[1], f[0], kStagedSuffix) ||
                    (!f[2].empty() && !valid_beside(f[2], f[0], kAsideSuffix)) ||
                    !parse_hex(f[3], attributes)) {
                    return unreadable("a move that is not ours");
                }
                out.moves.push_back(JournalFile{std::string(f[0]), std::string(f[1]),
                                                std::string(f[2]), attributes});
            }
            out.state = JournalState::kMoving;
        } else if (head == kCommitted && body.empty() && out.state == JournalState::kMoving) {
            out.state = JournalState::kCommitted;
        } else {
            return unreadable("records out of order");
        }
    }
    return {};
}

Status read_journal(const platform::File& file, JournalContent& out) {
    out = JournalContent{};
    std::uint64_t size = 0;
    if (Status sized = file.size(size); !sized.ok()) {
        return sized;
    }
    if (size > kMaxJournalSize) {
        std::string head(kMagic.size(), '\0');
        if (Status read = file.read_at(
                0, std::span(reinterpret_cast<std::uint8_t*>(head.data()), head.size()));
            !read.ok()) {
            return read;
        }
        if (head != kMagic) {
            return {};  // an application's file of that name: foreign
        }
        return unreadable(std::to_string(size) +
                          " bytes, more than a package of ours can make: nothing is done over it");
    }
    std::string text(static_cast<std::size_t>(size), '\0');
    if (Status read =
            file.read_at(0, std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
        !read.ok()) {
        return read;
    }
    return parse_journal(text, out);
}

Status JournalWriter::create(const std::string& path) {
    if (Status created = platform::File::create_new(path, file_); !created.ok()) {
        return created;
    }
    open_ = true;
    whole_ = 0;
    return {};
}

Status JournalWriter::append(std::string record, std::string_view prefix) {
    record = std::string(prefix) + record + std::string(kCheck) + hex8(crc_of(record)) + "\n";
    if (Status written = file_.write(
            std::span(reinterpret_cast<const std::uint8_t*>(record.data()), record.size()));
        !written.ok()) {
        return written;
    }
    if (Status flushed = file_.flush(); !flushed.ok()) {
        return flushed;
    }
    whole_ += record.size();
    return {};
}

Status JournalWriter::cut_back() {
    if (Status cut = file_.truncate(whole_); !cut.ok()) {
        return cut;
    }
    return file_.flush();
}

Status JournalWriter::write_staging(const std::vector<std::string>& folders,
                                    const std::vector<JournalFile>& staged) {
    std::string record = std::string(kStaging) + "\n";
    for (const std::string& f : folders) {
        record += "folder " + f + "\n";
    }
    for (const JournalFile& f : staged) {
        record += "file " + f.target + "\t" + f.staged + "\n";
    }
    return append(std::move(record), kMagic);
}

Status JournalWriter::write_commit(const std::vector<JournalFile>& moves) {
    std::string record = std::string(kCommit) + "\n";
    for (const JournalFile& f : moves) {
        record += "file " + f.target + "\t" + f.staged + "\t" + f.aside + "\t" +
                  hex8(f.old_attributes) + "\n";
    }
    return append(std::move(record));
}

Status JournalWriter::write_committed() {
    return append(std::string(kCommitted) + "\n");
}

Status JournalWriter::close() {
    open_ = false;
    return file_.close();
}

}  // namespace zr::install
