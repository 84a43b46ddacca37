#include "download/outcome.h"

#include <array>

namespace zr::download {

namespace {

using enum Outcome;
using enum Next;
using enum Way;

// A refusal (of a status, a certificate, a proxy's answer) is final, since asking again gets the
// same; what the network does (no answer, a drop, a time-out) may pass, and is retried; a busy
// server says when to come back. A file that changed on the server is never continued: the
// next attempt takes the new one from its first byte. A way that never took the connection is
// left for the route's next one; anything that came over it (a refusal, a drop, a silence) came
// from a way that works. A delta goes from piece to piece, and gives way to the whole file when
// its way fails (a drop, a wrong part, again and again) or the server refuses it.
constexpr std::array<OutcomeRule, 18> kRules{{
    {kCompleted, kEnd, true, false, kReached, false, false, "the connection completed the file"},
    {kRedirected, kAskAgain, false, false, kReached, false, false, "redirected"},
    {kStopped, kEnd, false, false, kUntried, false, false, "stopped"},
    {kBadSetting, kEnd, false, false, kUntried, false, false, "the proxy setting is unusable"},
    {kServerUnreachable, kRetry, false, false, kUnreachable, false, false,
     "the server could not be reached"},
    {kProxyUnreachable, kRetry, false, false, kUnreachable, false, false,
     "the proxy could not be reached"},
    {kDropped, kRetry, false, false, kReached, true, false, "the connection broke"},
    {kDiskRefused, kRetry, false, false, kReached, false, false, "the disk did not take the bytes"},
    {kWrongPart, kRetry, false, false, kReached, true, false,
     "the server sent another part than asked for"},
    {kFileChanged, kRetry, false, true, kReached, false, false, "the file on the server changed"},
    {kPieceStored, kAskAgain, false, false, kReached, false, false, "the piece is stored"},
    {kDeltaGivenUp, kAskAgain, false, false, kUntried, false, false,
     "the delta gave way to the whole file"},
    {kBusy, kWaitForServer, false, false, kReached, false, false, "the server is busy"},
    {kRefusedByServer, kEnd, false, false, kReached, false, true, "the server's answer is refused"},
    {kRefusedByProxy, kEnd, false, false, kReached, false, false, "the proxy refused"},
    {kTlsRefused, kEnd, false, false, kReached, false, false, "the server failed a TLS check"},
    {kNoFile, kEnd, false, false, kReached, false, false, "the file could not be written"},
    {kGaveUp, kEnd, false, false, kReached, false, false, "the download was given up"},
}};

constexpr bool one_row_each() {
    for (std::size_t i = 0; i < kRules.size(); ++i) {
        if (static_cast<std::size_t>(kRules[i].outcome) != i) {
            return false;
        }
    }
    return true;
}
static_assert(one_row_each() && kRules.size() == static_cast<std::size_t>(kGaveUp) + 1,
              "the rows follow the outcomes, one each, in their order, kGaveUp last");

}  // namespace

const OutcomeRule& rule_of(Outcome outcome) {
    return kRules[static_cast<std::size_t>(outcome)];
}

}  // namespace zr::download
