/*
 * Tests next_backoff_delay, which multiplies a RetryBackoff's current delay by its factor, adds
 * jitter in whole milliseconds, limits the sum to the cap, stores the result back as the current
 * delay and returns it. Most tests inject a fixed jitter so every step has one exact expected
 * value.
 */
#include "model/backoff.hpp"

#include <gtest/gtest.h>

namespace vandrel::common {
namespace backoff_test {
namespace {

using D = BackoffDuration;

// A jitter source that always returns the same number of milliseconds.
JitterSource fixed(std::uint32_t ms) {
    return [ms] { return ms; };
}

TEST(Backoff, DaemonScheduleDoublesWithJitterUpToTheCap) {
    // Lowest and highest jitter bound every step of the documented schedule.
    const std::pair<D, D> expected[] = {
        {D::from_millis(2000), D::from_millis(2500)},     {D::from_millis(4000), D::from_millis(5500)},
        {D::from_millis(8000), D::from_millis(11500)},    {D::from_millis(16000), D::from_millis(23500)},
        {D::from_millis(32000), D::from_millis(47500)},   {D::from_millis(64000), D::from_millis(95500)},
        {D::from_millis(128000), D::from_millis(191500)}, {D::from_millis(256000), D::from_millis(383500)},
        {D::from_millis(512000), D::from_millis(767500)}, {D::from_secs(900), D::from_secs(900)},
        {D::from_secs(900), D::from_secs(900)},
    };
    RetryBackoff low{D::from_secs(1), D::from_secs(900), 2};
    RetryBackoff high = low;
    // Each step multiplies the stored delay including earlier jitter: the high side goes 2500,
    // 5500, 11500 ms; at step ten 512000 times 2 exceeds 900 s, so both sides clamp to 900 s and
    // stay there.
    for (const auto& [lo, hi] : expected) {
        EXPECT_EQ(next_backoff_delay(low, fixed(0)), lo);
        EXPECT_EQ(next_backoff_delay(high, fixed(500)), hi);
        EXPECT_EQ(low.current_delay, lo);
        EXPECT_EQ(high.current_delay, hi);
    }
}

TEST(Backoff, RealJitterStaysInWholeMillisecondsWithinRange) {
    for (int i = 0; i < 200; ++i) {
        RetryBackoff b{D::from_secs(1), D::from_secs(900), 2};
        // Uses the default jitter source, so the value varies but must lie within 2000 to 2500 ms
        // and have no sub-millisecond part.
        D d = next_backoff_delay(b);
        EXPECT_GE(d, D::from_millis(2000));
        EXPECT_LE(d, D::from_millis(2500));
        EXPECT_EQ(d.nanos % 1'000'000, 0u);
        EXPECT_EQ(b.current_delay, d);
    }
}

TEST(Backoff, EdgeCases) {
    struct Case {
        const char* what;
        RetryBackoff start;
        std::uint32_t jitter;
        D expected;
    };
    const Case cases[] = {
        {"at the cap stays exactly there", {D::from_secs(900), D::from_secs(900), 2}, 500, D::from_secs(900)},
        {"cap below the first product", {D::from_secs(1), D::from_secs(1), 2}, 300, D::from_secs(1)},
        {"start zero gives the jitter alone", {D{}, D::from_secs(900), 2}, 321, D::from_millis(321)},
        {"factor one grows by jitter only",
         {D::from_secs(5), D::from_secs(900), 1},
         500,
         D::from_millis(5500)},
        {"nanosecond carry", {D{1, 999'999'999}, D::from_secs(900), 2}, 1, D{4, 999'998}},
        {"seconds overflow saturates to the cap",
         {D{UINT64_MAX / 2 + 1, 0}, D::from_secs(60), 2},
         0,
         D::from_secs(60)},
        {"largest duration with no cap above it", {D::max(), D::max(), 2}, 500, D::max()},
    };
    // For example, the carry case: 1.999999999 s doubled is 3.999999998 s, plus 1 ms gives 4 s and
    // 999998 ns.
    for (const auto& c : cases) {
        RetryBackoff b = c.start;
        EXPECT_EQ(next_backoff_delay(b, fixed(c.jitter)), c.expected) << c.what;
    }
}

TEST(Backoff, ZeroStartThenDoublesThatValue) {
    RetryBackoff b{D{}, D::from_secs(900), 2};
    // 0 doubled plus 200 ms jitter gives 200 ms; then 200 doubled plus 100 gives 500 ms.
    EXPECT_EQ(next_backoff_delay(b, fixed(200)), D::from_millis(200));
    EXPECT_EQ(next_backoff_delay(b, fixed(100)), D::from_millis(500));
}

TEST(Backoff, ResetReturnsToTheFirstRange) {
    RetryBackoff b{D::from_secs(1), D::from_secs(900), 2};
    for (int i = 0; i < 5; ++i)
        next_backoff_delay(b, fixed(500));
    // Resetting means assigning the start value back to current_delay; with zero jitter the next
    // delay is 2 s again.
    b.current_delay = D::from_secs(1);
    EXPECT_EQ(next_backoff_delay(b, fixed(0)), D::from_secs(2));
}

TEST(Backoff, ChronoConversionSaturates) {
    EXPECT_EQ(D::from_millis(2500).to_chrono(), std::chrono::milliseconds(2500));
    // The largest duration converts to the largest nanosecond count instead of overflowing.
    EXPECT_EQ(D::max().to_chrono(), std::chrono::nanoseconds::max());
}

}  // namespace
}  // namespace backoff_test
}  // namespace vandrel::common
