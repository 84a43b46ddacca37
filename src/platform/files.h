// File services of the installation: one owner per open file, reads at an offset through a
// handle that keeps writers out, creation, attributes, times, folders, renames and deletion.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/error.h"

namespace zr::platform {

// Times in Windows file-time ticks: 100 ns since 1601-01-01 UTC. Unset ones are left alone.
struct FileTimes {
    std::optional<std::int64_t> creation;
    std::optional<std::int64_t> access;
    std::optional<std::int64_t> write;
};

class File {
  public:
    File();
    ~File();
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // Others may read the file meanwhile, but nobody may write, rename or delete it (Win32; a
    // POSIX system cannot keep writers out).
    static Status open_read(const std::string& path, File& out);
    // Reads a file that nobody else has open for it and nobody may open meanwhile; fails as busy
    // when someone does (Win32: no sharing; POSIX: an exclusive lock, seen by those who ask the
    // same).
    static Status open_alone(const std::string& path, File& out);
    // A new file that did not exist; fails when the name is taken. No sharing.
    static Status create_new(const std::string& path, File& out);

    Status size(std::uint64_t& out) const;
    // Exactly data.size() bytes from offset, or an error; safe from several threads at once.
    Status read_at(std::uint64_t offset, std::span<std::uint8_t> data) const;
    // Writes all of data at the current position.
    Status write(std::span<const std::uint8_t> data);
    // Through to the disk: what was written survives a power cut once this returns.
    Status flush();
    // Cuts the file back to its first `size` bytes (not through to the disk: flush() after it).
    Status truncate(std::uint64_t size);
    Status set_times(const FileTimes& times);
    // Closes and reports what the close reported; the owner is empty afterwards.
    Status close();

    // The open file in the backend's one owner of its kind (win32::FileHandle, posix::UniqueFd).
    // An empty File has none, and every call on it fails as on a closed handle.
    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

// Whether the file system takes "A.txt" and "a.txt" for one name (Windows) or two.
#ifdef _WIN32
inline constexpr bool kCaseBlindNames = true;
#else
inline constexpr bool kCaseBlindNames = false;
#endif

enum class PathKind : std::uint8_t { kNone, kFile, kDirectory };
PathKind path_kind(const std::string& path);

// Attribute bits as the system keeps them (Win32 attributes, POSIX mode bits); only for putting
// back what get_attributes() read.
Status get_attributes(const std::string& path, std::uint32_t& out);
Status set_attributes(const std::string& path, std::uint32_t attributes);
// Clears read-only, hidden and system (Win32); makes the file writable by its owner (POSIX).
Status set_normal_attributes(const std::string& path);

// One level; fails when it exists.
Status create_directory(const std::string& path);
// Fails unless the folder is empty.
Status remove_directory(const std::string& path);
// Fails when `to` exists; one step, never both names or neither. Written through to the disk
// before it returns (Win32). A running executable may be renamed on Windows, not overwritten.
Status move_file(const std::string& from, const std::string& to);
// As move_file, but a file at `to` is replaced in the same step.
Status replace_file(const std::string& from, const std::string& to);
// Opens the file for deletion, sharing it with nobody, and closes it again: busy while another
// process has it open (a scanner), so that a move right after it finds the file free (Win32; a
// POSIX system only sees whether it is there).
Status check_movable(const std::string& path);
// Gives the file the hidden attribute (Win32; POSIX has none and leaves the file as it is).
Status set_hidden(const std::string& path);
Status delete_file(const std::string& path);
// Asks the system to delete the file at the next restart (Win32; needs the right to).
Status delete_at_reboot(const std::string& path);
// Names in a folder, without "." and "..".
Status list_directory(const std::string& path, std::vector<std::string>& names);

// What the file system that holds a folder promises about renames. NTFS and ReFS keep a log of
// their names: a file's flush also carries every rename before it on the volume. FAT32 and
// exFAT (USB drives, second partitions) and POSIX file systems promise nothing of the kind: a
// rename reaches the disk when its folder is flushed.
struct FileSystem {
    std::string name;  // as the system names it ("NTFS", "FAT32", "ext4"); empty when unknown
    bool logs_renames = false;
};
Status file_system_of(const std::string& folder, FileSystem& out);
// Through to the disk: the folder's names as they stand (the renames, creations and deletions
// in it) survive a power cut once this returns, where the file system allows it.
Status flush_folder(const std::string& folder);

// True for failures that pass on their own: a file held by another process (sharing or lock
// violation, access denied while a scanner or a dying process holds it).
bool is_busy(const Status& status);

}  // namespace zr::platform
