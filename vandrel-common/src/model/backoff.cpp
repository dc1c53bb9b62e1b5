/*
 * Computes retry delays as saturating durations of seconds plus nanoseconds. Each step multiplies
 * the current delay by the factor, adds a jitter in milliseconds, caps the sum at max_delay and
 * stores it back as the base for the next step. Any overflow yields BackoffDuration::max() instead
 * of wrapping. to_chrono clamps durations that std::chrono::nanoseconds cannot hold.
 */
#include "model/backoff.hpp"

#include <limits>

namespace vandrel::common {

namespace {

constexpr std::uint64_t kNanosPerSec = 1'000'000'000;

BackoffDuration saturating_mul(BackoffDuration d, std::uint32_t factor) {
    // Both operands are 32-bit, so this product always fits in 64 bits. For example, {1 s,
    // 500'000'000 ns} times 3 gives nanos 1.5e9, a carry of 1, secs 3 + 1 = 4, and a result of {4
    // s, 500'000'000 ns}.
    std::uint64_t nanos = static_cast<std::uint64_t>(d.nanos) * factor;
    std::uint64_t carry = nanos / kNanosPerSec;
    std::uint64_t secs;
    if (__builtin_mul_overflow(d.secs, static_cast<std::uint64_t>(factor), &secs) ||
        __builtin_add_overflow(secs, carry, &secs)) {
        return BackoffDuration::max();
    }
    return {secs, static_cast<std::uint32_t>(nanos % kNanosPerSec)};
}

BackoffDuration saturating_add_millis(BackoffDuration d, std::uint32_t millis) {
    std::uint64_t nanos = d.nanos + static_cast<std::uint64_t>(millis) * 1'000'000;
    std::uint64_t secs;
    if (__builtin_add_overflow(d.secs, nanos / kNanosPerSec, &secs)) {
        return BackoffDuration::max();
    }
    return {secs, static_cast<std::uint32_t>(nanos % kNanosPerSec)};
}

}  // namespace

std::chrono::nanoseconds BackoffDuration::to_chrono() const {
    constexpr auto max_secs =
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / kNanosPerSec) - 1;
    if (secs > max_secs) {
        return std::chrono::nanoseconds::max();
    }
    return std::chrono::seconds(static_cast<std::int64_t>(secs)) + std::chrono::nanoseconds(nanos);
}

std::uint32_t thread_jitter_millis() {
    thread_local std::mt19937 generator{std::random_device{}()};
    // The jitter is 0 to 500 ms inclusive, drawn from a generator seeded once per thread.
    std::uniform_int_distribution<std::uint32_t> dist(0, 500);
    return dist(generator);
}

BackoffDuration next_backoff_delay(RetryBackoff& backoff, const JitterSource& jitter) {
    BackoffDuration sum =
        saturating_add_millis(saturating_mul(backoff.current_delay, backoff.factor), jitter());
    BackoffDuration result = backoff.max_delay < sum ? backoff.max_delay : sum;
    backoff.current_delay = result;
    return result;
}

}  // namespace vandrel::common
