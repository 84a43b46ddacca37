#include "download/retry_policy.h"

#include <algorithm>

namespace zr::download::policy {

namespace {

// Evenly in [least, most]; the bias of the remainder is below 2^-40 for these spans.
int between(int least, int most, std::uint64_t random) {
    const auto span = static_cast<std::uint64_t>(most - least) + 1;
    return least + static_cast<int>(random % span);
}

}  // namespace

bool busy_status(int status) {
    return status == 429 || status == 502 || status == 503 || status == 504;
}

int retry_wait_ms(std::uint64_t random) {
    return between(kRetryWaitMinMs, kRetryWaitMaxMs, random);
}

int backoff_ceiling_ms(int backoffs) {
    std::int64_t ms = kBusyFirstMs;
    for (int i = 0; i < backoffs && ms < kBusyMostMs; ++i) {
        ms *= 2;
    }
    return static_cast<int>(std::min<std::int64_t>(ms, kBusyMostMs));
}

int clamped_retry_after_ms(std::int64_t retry_after_ms) {
    return static_cast<int>(
        std::clamp<std::int64_t>(retry_after_ms, kRetryAfterLeastMs, kRetryAfterMostMs));
}

int retry_after_spread_ms(int clamped_ms) {
    return std::min(clamped_ms / 2, kRetryAfterSpreadMostMs);
}

int busy_wait_ms(std::optional<std::int64_t> retry_after_ms, int backoffs, std::uint64_t random) {
    if (retry_after_ms) {
        const int asked = clamped_retry_after_ms(*retry_after_ms);
        return between(asked, asked + retry_after_spread_ms(asked), random);
    }
    const int ceiling = backoff_ceiling_ms(backoffs);
    return between(ceiling - ceiling / 2, ceiling, random);
}

}  // namespace zr::download::policy
