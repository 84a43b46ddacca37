// The retry policy's waits: their bounds and their spread over many draws, and the clamp of what
// a server may ask for and the spread above it.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "download/retry_policy.h"

namespace zr::download::policy {
namespace {

struct Spread {
    int least = 0;
    int most = 0;
    double mean = 0;
};

template <typename Draw>
Spread over_draws(Draw draw, int n = 100000) {
    std::mt19937_64 random(42);
    std::vector<int> waits;
    for (int i = 0; i < n; ++i) {
        waits.push_back(draw(random()));
    }
    Spread s{*std::min_element(waits.begin(), waits.end()),
             *std::max_element(waits.begin(), waits.end()), 0};
    for (int w : waits) {
        s.mean += static_cast<double>(w) / n;
    }
    return s;
}

// Between 4000 and 6000 ms, 5000 on average, and the whole span is used: clients cut off
// together come back spread over two seconds.
TEST(RetryPolicy, TheRetryWaitIsDrawnBetweenFourAndSixSeconds) {
    const Spread s = over_draws([](std::uint64_t r) { return retry_wait_ms(r); });
    EXPECT_GE(s.least, 4000);
    EXPECT_LE(s.most, 6000);
    EXPECT_LT(s.least, 4010);
    EXPECT_GT(s.most, 5990);
    EXPECT_NEAR(s.mean, 5000, 20);
    EXPECT_EQ(retry_wait_ms(0), 4000);
    EXPECT_EQ(retry_wait_ms(2000), 6000);
    EXPECT_EQ(retry_wait_ms(~std::uint64_t{0}), 4000 + static_cast<int>(~std::uint64_t{0} % 2001));
}

TEST(RetryPolicy, TheBackOffDoublesFromFiveSecondsToFiveMinutes) {
    const int ceilings[] = {5000, 10000, 20000, 40000, 80000, 160000, 300000, 300000};
    for (int n = 0; n < 8; ++n) {
        EXPECT_EQ(backoff_ceiling_ms(n), ceilings[n]) << n;
    }
    EXPECT_EQ(backoff_ceiling_ms(998), 300000);
    for (int n : {0, 3, 6, 40}) {
        SCOPED_TRACE(n);
        const int ceiling = backoff_ceiling_ms(n);
        const Spread s =
            over_draws([n](std::uint64_t r) { return busy_wait_ms(std::nullopt, n, r); });
        EXPECT_GE(s.least, ceiling / 2);
        EXPECT_LE(s.most, ceiling);
        EXPECT_LT(s.least, ceiling / 2 + ceiling / 100);
        EXPECT_GT(s.most, ceiling - ceiling / 100);
        EXPECT_NEAR(s.mean, 0.75 * ceiling, ceiling / 100.0);
    }
}

// What the server asks for, within 1 s .. 10 min, is the least of the wait; above it the wait is
// spread by up to half of it, at most 30 s, over the whole span: never before the time named,
// and clients turned away together come back apart.
TEST(RetryPolicy, RetryAfterIsClampedAndSpreadAboveIt) {
    struct Case {
        std::int64_t asked_ms;
        int least_ms;
        int spread_ms;
    };
    const Case cases[] = {
        {0, 1000, 500},          {500, 1000, 500},
        {1000, 1000, 500},       {2000, 2000, 1000},
        {59999, 59999, 29999},   {60000, 60000, 30000},
        {120000, 120000, 30000}, {600000, 600000, 30000},
        {600001, 600000, 30000}, {1'000'000'000'000, 600000, 30000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.asked_ms);
        EXPECT_EQ(clamped_retry_after_ms(c.asked_ms), c.least_ms);
        EXPECT_EQ(retry_after_spread_ms(c.least_ms), c.spread_ms);
        for (int backoffs : {0, 5}) {
            EXPECT_EQ(busy_wait_ms(c.asked_ms, backoffs, 0), c.least_ms);
            EXPECT_EQ(busy_wait_ms(c.asked_ms, backoffs, static_cast<std::uint64_t>(c.spread_ms)),
                      c.least_ms + c.spread_ms);
            const Spread s = over_draws(
                [&](std::uint64_t r) { return busy_wait_ms(c.asked_ms, backoffs, r); }, 20000);
            EXPECT_GE(s.least, c.least_ms);
            EXPECT_LE(s.most, c.least_ms + c.spread_ms);
            EXPECT_LE(s.least, c.least_ms + c.spread_ms / 100);
            EXPECT_GE(s.most, c.least_ms + c.spread_ms - c.spread_ms / 100);
            EXPECT_NEAR(s.mean, c.least_ms + c.spread_ms / 2.0, c.spread_ms / 50.0 + 1);
        }
    }
}

TEST(RetryPolicy, BusyMeansTheOverloadStatusesOnly) {
    for (int status : {429, 502, 503, 504}) {
        EXPECT_TRUE(busy_status(status)) << status;
    }
    for (int status : {200, 206, 302, 400, 403, 404, 408, 416, 500, 501, 505, 509}) {
        EXPECT_FALSE(busy_status(status)) << status;
    }
}

}  // namespace
}  // namespace zr::download::policy
