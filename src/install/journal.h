// The installation's journal: what it is about to do to the destination, written through to the
// disk before it does it, so that a run cut off at any point (killed, power lost) can be undone
// or finished by the next start. One file in the destination, named ~zrN.journal; every path in
// it is relative to the destination, with '/' between its parts.
//
// Records, each complete only with its check line (a CRC-32 over the record's lines):
//   staging   before anything is written: the folders it makes and every staged name
//   commit    before the first move: per target its staged name, its aside name (empty when
//             nothing is replaced) and the replaced file's attributes
//   committed after the last move: the destination is the new tree; only clean-up is left
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "install/entry_names.h"
#include "install/zip_archive.h"
#include "platform/error.h"
#include "platform/files.h"

namespace zr::install {

struct JournalFile {
    std::string target;
    std::string staged;
    std::string aside;  // empty when the target did not exist
    std::uint32_t old_attributes = 0;
};

// How far the run that wrote a journal came.
enum class JournalState : std::uint8_t {
    kForeign,    // not a journal of ours: left alone
    kBlank,      // ours, cut off before its first record: nothing was done
    kStaging,    // staged files and folders may exist; the destination is untouched
    kMoving,     // moves may have begun: the replaced files wait under their aside names
    kCommitted,  // every move done: the asides and staged names left over are ours to remove
};

struct JournalContent {
    JournalState state = JournalState::kForeign;
    std::vector<std::string> folders;  // made by the staging, outermost first
    std::vector<JournalFile> staged;   // target and staged name of every staged file
    std::vector<JournalFile> moves;    // the commit record
};

// The shape of our own names in a folder: "~zr", digits, and the suffix.
inline constexpr char kStagedSuffix[] = ".new";
inline constexpr char kAsideSuffix[] = ".old";
inline constexpr char kJournalSuffix[] = ".journal";
bool is_own_name(std::string_view name, std::string_view suffix);

// The largest journal a package within the reader's limits can make: per entry, its lines in
// the staging and the commit record at their longest ("file T\tS" and "file T\tS\tA\tXXXXXXXX",
// S and A being our names beside T), T its stored name decoded to UTF-8, where a GBK character
// of two bytes takes three; and the records' heads and check lines.
inline constexpr std::uint64_t kMaxJournalPath = kMaxNameBytes * 3 / 2 + 1;
inline constexpr std::uint64_t kMaxOwnNameBytes = 3 + 10 + 4;  // "~zr", digits, ".new"
inline constexpr std::uint64_t kMaxJournalSize =
    kMaxEntries * (5 * kMaxJournalPath + 4 * kMaxOwnNameBytes + 16) + 1024;

// Reads a journal's text. Paths are checked: relative, inside the destination, staged and aside
// names of our own shape beside their target. A journal of ours that fails these is an error.
Status parse_journal(std::string_view text, JournalContent& out);

// Reads and parses the journal open in `file`. One that begins with our first line is ours
// whatever its size: larger than any package of ours can make it, it is an error, never foreign.
Status read_journal(const platform::File& file, JournalContent& out);

// Writes a journal record by record, each flushed before the call returns. The file stays open
// and shared with nobody until close(): another updater's recovery leaves it alone meanwhile.
class JournalWriter {
  public:
    Status create(const std::string& path);
    Status write_staging(const std::vector<std::string>& folders,
                         const std::vector<JournalFile>& staged);
    Status write_commit(const std::vector<JournalFile>& moves);
    Status write_committed();
    // After a record whose write or flush failed, which may or may not be on the disk: the
    // journal cut back to its last whole record and flushed, so that it surely is not.
    Status cut_back();
    Status close();
    bool open() const { return open_; }

  private:
    Status append(std::string record, std::string_view prefix = {});

    platform::File file_;
    bool open_ = false;
    std::uint64_t whole_ = 0;  // bytes of the records written and flushed
};

}  // namespace zr::install
