// The run log: one block per run appended to zrupdater.log, so that "the update failed" can be
// answered from the user's machine. UTF-8 with a byte-order mark and CRLF line ends, which
// Notepad on Windows 7 shows as they are. Writing it never changes what the program does: a log
// that can't be written is skipped.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zr::runlog {

inline constexpr char kFileName[] = "zrupdater.log";
// Old blocks are dropped at the start of a run so that the file stays below this...
inline constexpr std::size_t kFileLimit = 1u << 20;
// ...and one run never writes more than this, whatever the network does.
inline constexpr std::size_t kBlockLimit = 256u << 10;
// A line never holds more than this of text from outside (a server's header, a path). A path
// Windows hands over fills up to 259 UTF-16 units, up to 3 UTF-8 bytes each: it must fit whole.
inline constexpr std::size_t kLineLimit = 1024;

// Starts this run's block in folder/zrupdater.log, or in fallback/zrupdater.log when that can't
// be written. Returns the path written to, empty when neither could be. Once per process;
// a second call keeps the first block.
std::string open(const std::string& folder, const std::string& fallback);

// One line of the block, prefixed with the seconds since open(). Any thread, never blocks for
// long, never fails; nothing happens while no block is open. Without memory for it, the line is
// left out: a caller that must not throw builds its text inside a try too.
void write(std::string_view text) noexcept;

// write() of the line that make_line() returns, made inside a try: without memory for it, the
// line is left out and the caller goes on. For callers that must not throw.
template <class MakeLine>
void write_made(MakeLine make_line) noexcept {
    try {
        write(make_line());
    } catch (...) {
    }
}

bool is_open();

// Ends the block (tests; the process end closes it otherwise).
void close();

// What of an existing log stays so that it and a new block fit below limit: the newest whole
// blocks after the byte-order mark. Empty when nothing of it can stay.
std::string keep_recent_blocks(std::string_view content, std::size_t limit);

// Text from outside made safe for one line: control bytes and bytes that are not UTF-8 become
// \xNN, and it is cut at kLineLimit bytes.
std::string printable(std::string_view text);

}  // namespace zr::runlog
