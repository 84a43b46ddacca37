// When a connection tries again: the figures and the rules that turn them into waits, in one
// place, so that the service and the release-day simulation in bench/ run the same policy.
// Pure: each wait takes the random value that spreads it, so a test can draw as many as it likes.
#pragma once

#include <cstdint>
#include <optional>

namespace zr::download::policy {

// Retries in a connection's whole life, whatever their causes.
inline constexpr int kRetries = 999;

// After a failure of the network: 5000 ms on average, drawn afresh each time between these, so
// that clients cut off at the same moment do not come back at the same moment.
inline constexpr int kRetryWaitMinMs = 4000;
inline constexpr int kRetryWaitMaxMs = 6000;

// A busy server (429, 502, 503, 504) that names no time: a back-off from 5 s, doubled after each
// such answer up to 5 min, each wait drawn between half and all of it.
inline constexpr int kBusyFirstMs = 5000;
inline constexpr int kBusyMostMs = 300000;

// What a server's Retry-After may ask for; beyond these the clamp holds.
inline constexpr int kRetryAfterLeastMs = 1000;
inline constexpr int kRetryAfterMostMs = 600000;

// Clients that a busy server turned away together would all come back at the moment it named,
// and be turned away together again, while the slots that free in between stay idle: each wait
// is drawn above the (clamped) Retry-After, never below it, by up to half of it, at most this.
inline constexpr int kRetryAfterSpreadMostMs = 30000;

// The statuses of a server that is there but can't serve us now.
bool busy_status(int status);

// The wait after a failure of the network.
int retry_wait_ms(std::uint64_t random);

// The wait after a busy answer: the server's Retry-After (in ms, of either form, not clamped
// yet) when it gave one, clamped, and its spread above it; else the back-off after `backoffs`
// earlier back-offs of this connection; both spread by random.
int busy_wait_ms(std::optional<std::int64_t> retry_after_ms, int backoffs, std::uint64_t random);

// A Retry-After (in ms) kept within kRetryAfterLeastMs .. kRetryAfterMostMs.
int clamped_retry_after_ms(std::int64_t retry_after_ms);

// How far above a clamped Retry-After its wait may be drawn.
int retry_after_spread_ms(int clamped_ms);

// The back-off itself, before the spread: 5 s doubled `backoffs` times, at most 5 min.
int backoff_ceiling_ms(int backoffs);

}  // namespace zr::download::policy
