// Unpacking with staging: every file entry goes to a temporary name beside its target; only
// when all have been written are they moved into place, keeping each replaced file until all
// moves are done. Any failure puts the destination back as it was.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "install/byte_source.h"
#include "install/zip_archive.h"
#include "platform/error.h"

namespace zr::install {

struct ExtractOptions {
    // How long a target that another process holds (just killed, a virus scanner) is retried.
    std::chrono::milliseconds busy_limit{10000};
    // Set by another thread to stop staging early (the package check failed).
    const std::atomic<bool>* cancel = nullptr;
};

class Extraction {
  public:
    // destination: an existing or missing folder, with or without a trailing separator.
    Extraction(const ByteSource& source, const ZipArchive& archive, std::string destination,
               ExtractOptions options = {});
    ~Extraction();  // rolls back unless committed
    Extraction(const Extraction&) = delete;
    Extraction& operator=(const Extraction&) = delete;

    // Folders made, files written to temporary names; nothing existing is touched yet.
    Status stage();
    // Moves every staged file into place; on failure everything is put back.
    Status commit();

  private:
    // Removes what was written and made, puts back what was replaced.
    void roll_back();

    struct Staged {
        std::string target;
        std::string temp;
        std::string aside;  // the replaced file while the commit runs; empty when none
        std::uint32_t old_attributes = 0;
        bool placed = false;
    };

    Status make_folders(const std::string& path);
    Status write_file(const ZipEntry& entry, const std::string& temp,
                      const std::atomic<bool>& failed);
    std::string free_name(const std::string& target, const char* suffix);
    Status retry_busy(const std::function<Status()>& call) const;

    const ByteSource& source_;
    const ZipArchive& archive_;
    std::string destination_;
    ExtractOptions options_;
    std::vector<std::string> made_folders_;
    std::vector<Staged> staged_;
    std::vector<std::string> taken_;  // folded targets, which temporary names must avoid
    unsigned next_name_ = 0;
    bool committed_ = false;
};

// The extract operation: -1 when the archive file does not exist, 0 when it is not a readable
// archive or any entry fails (the destination then stays as it was), 1 when every entry is in
// place.
int extract_archive(const std::string& archive_path, const std::string& destination,
                    Status* why = nullptr, ExtractOptions options = {});

// Removes files that an earlier commit renamed aside and could not delete (a running image).
void remove_leftovers(const std::string& folder);

// Calls again, with growing pauses, while the failure is one that passes on its own (a file held
// by another process), for up to limit.
Status retry_while_busy(const std::function<Status()>& call, std::chrono::milliseconds limit);

// The destination's parts, each missing one made in turn from the outermost inwards.
Status create_folder_levels(const std::string& path, std::vector<std::string>* made);

}  // namespace zr::install
