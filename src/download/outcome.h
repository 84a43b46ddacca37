// What one connection attempt comes to, and what follows each: the connection's whole retry
// policy as one table. An attempt ends in exactly one outcome; the loop that drives the attempts
// (Connection::run) looks its row up and does what the row says, nothing else. A new kind of
// answer is a new row here, not a new branch there.
#pragma once

#include <cstdint>
#include <string_view>

namespace zr::download {

enum class Outcome : std::uint8_t {
    kCompleted,          // every byte asked for is stored
    kRedirected,         // the answer names another address, which is asked at once
    kStopped,            // the task is being stopped
    kBadSetting,         // the record's proxy can't be used
    kServerUnreachable,  // the server's name did not resolve, or nothing there took the connection
    kProxyUnreachable,   // the same for the proxy: it never answered (refused, timed out)
    kDropped,            // sending, the handshake or receiving failed, timed out or was cut off
    kDiskRefused,        // the file did not take bytes that came
    kWrongPart,          // the server sent another part than the one asked for
    kFileChanged,        // the server holds another file now: it is asked for from its start
    kPieceStored,        // a piece of the delta is stored: its next one is asked for at once
    kDeltaGivenUp,       // the delta can't go on: the whole file is asked for at once
    kBusy,               // 429, 502, 503, 504: waited for as the server says, or backed off
    kRefusedByServer,    // an answer we do not take (a status, a header, a redirect)
    kRefusedByProxy,     // the proxy answered, but did not open the tunnel
    kTlsRefused,         // the server failed a TLS check (certificate, version, pins)
    kNoFile,             // the file can't be named, created or sized
    kGaveUp,             // the same-name handler gave the download up (keep it last)
};

enum class Next : std::uint8_t {
    kEnd,            // the connection ends
    kAskAgain,       // another attempt at once (a redirect)
    kRetry,          // another attempt after the retry wait
    kWaitForServer,  // another attempt after the server's Retry-After, or a back-off
};

// What an attempt tells of its way to the server, the proxy or direct (proxy_route.h): the route's
// cursor moves on from a way that can't be reached, never from one that answered.
enum class Way : std::uint8_t {
    kUntried,      // the attempt never tried it (stopped, an unusable setting)
    kReached,      // a connection was made, whatever came after (a 407 included)
    kUnreachable,  // the name did not resolve, or the connection was refused or timed out
};

struct OutcomeRule {
    Outcome outcome;
    Next next;
    bool completed;   // the connection ends with connection-done, else connection-failed
    bool from_start;  // the next attempt asks for the piece from its first byte
    Way way;          // what it tells of the way it took
    // A request of the delta that comes to this with no byte received has failed once; a few
    // such in a row and the delta gives way to the whole file.
    bool fails_delta;
    // In a delta the whole file is asked for at once instead: the server refused the delta's way
    // (a range, an answer to one), not yet the file.
    bool delta_gives_way;
    std::string_view says;  // the run log's words for it
};

// The row of an outcome; every outcome has exactly one.
const OutcomeRule& rule_of(Outcome outcome);

}  // namespace zr::download
