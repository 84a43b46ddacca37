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
// from a way that works.
constexpr std::array<OutcomeRule, 16> kRules{{
    {kCompleted, kEnd, true, false, kReached, "the connection completed the file"},
    {kRedirected, kAskAgain, false, false, kReached, "redirected"},
    {kStopped, kEnd, false, false, kUntried, "stopped"},
    {kBadSetting, kEnd, false, false, kUntried, "the proxy setting is unusable"},
    {kServerUnreachable, kRetry, false, false, kUnreachable, "the server could not be reached"},
    {kProxyUnreachable, kRetry, false, false, kUnreachable, "the proxy could not be reached"},
    {kDropped, kRetry, false, false, kReached, "the connection broke"},
    {kDiskRefused, kRetry, false, false, kReached, "the disk did not take the bytes"},
    {kWrongPart, kRetry, false, false, kReached, "the server sent another part than asked for"},
    {kFileChanged, kRetry, false, true, kReached, "the file on the server changed"},
    {kBusy, kWaitForServer, false, false, kReached, "the server is busy"},
    {kRefusedByServer, kEnd, false, false, kReached, "the server's answer is refused"},
    {kRefusedByProxy, kEnd, false, false, kReached, "the proxy refused"},
    {kTlsRefused, kEnd, false, false, kReached, "the server failed a TLS check"},
    {kNoFile, kEnd, false, false, kReached, "the file could not be written"},
    {kGaveUp, kEnd, false, false, kReached, "the download was given up"},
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
