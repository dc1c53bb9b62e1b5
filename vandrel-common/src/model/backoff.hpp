#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <random>

namespace vandrel::common {

// A duration as whole seconds and nanoseconds, wide enough that the growing delay
// saturates instead of wrapping.
struct BackoffDuration {
    std::uint64_t secs = 0;
    std::uint32_t nanos = 0;

    static constexpr BackoffDuration max() { return {UINT64_MAX, 999'999'999}; }
    static BackoffDuration from_secs(std::uint64_t s) { return {s, 0}; }
    static BackoffDuration from_millis(std::uint64_t ms) {
        return {ms / 1000, static_cast<std::uint32_t>(ms % 1000 * 1'000'000)};
    }
    // Saturates at the largest std::chrono duration, far beyond any cap in use.
    std::chrono::nanoseconds to_chrono() const;

    friend bool operator==(const BackoffDuration&, const BackoffDuration&) = default;
    friend auto operator<=>(const BackoffDuration&, const BackoffDuration&) = default;
};

struct RetryBackoff {
    BackoffDuration current_delay;
    BackoffDuration max_delay;
    std::uint32_t factor = 2;
};

// Draws the jitter in whole milliseconds from 0 to 500 inclusive. Tests inject their own.
using JitterSource = std::function<std::uint32_t()>;

// The calling thread's generator.
std::uint32_t thread_jitter_millis();

// Multiplies the current delay by the factor, adds the jitter, caps at the maximum (all
// saturating), stores the result as the current delay and returns it.
BackoffDuration next_backoff_delay(RetryBackoff& backoff, const JitterSource& jitter = thread_jitter_millis);

}  // namespace vandrel::common
