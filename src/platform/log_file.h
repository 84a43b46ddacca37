// The file under the run log and the facts it records about the system. Kept apart from the
// installation's file services: a log write is no countable call, so that fault loops and kill
// tests see the same calls with and without a log.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace zr::platform {

class LogFile {
  public:
    LogFile();
    ~LogFile();
    LogFile(LogFile&& other) noexcept;
    LogFile& operator=(LogFile&& other) noexcept;
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // Opens or creates the file for reading and appending; readers and other writers may share
    // it (Notepad open on it changes nothing). A link is refused, hard or symbolic, at the name
    // or at any folder on the way (a junction in the user's temporary folder): it would lead the
    // writes to another file, with whatever rights this process has. So before a byte is
    // written, the path that was opened must be the path meant; a file that this open made
    // where it should not be is removed again (on Windows; the POSIX backend checks the folder
    // before it makes the file).
    static Status open(const std::string& path, LogFile& out);

    Status size(std::uint64_t& out) const;
    // Up to count bytes from offset; fewer where the file ends. A log never needs all of a file
    // that may be far larger than the process can hold.
    Status read_at(std::uint64_t offset, std::size_t count, std::string& out) const;
    // The file becomes exactly these bytes.
    Status replace(std::string_view bytes);
    // Writes at the end of the file, whatever another writer appended meanwhile.
    Status append(std::string_view bytes);

    // As File's: the backend's owner of the open file; none while empty.
    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

// The user's folder for temporary files, without a trailing separator; empty when unknown.
std::string temp_directory();

// "Windows 6.1.7601, code page 936" ("Windows 10.0.19045, 64-bit, code page 936" for this 32-bit
// program on 64-bit Windows) or the POSIX system's name and release.
std::string system_description();

}  // namespace zr::platform
