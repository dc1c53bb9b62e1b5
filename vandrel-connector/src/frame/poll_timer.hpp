#pragma once

// The poll ticks of the periodic data loop: aligned to the wall-clock multiples of the poll interval, kept
// on the monotonic clock afterwards, and never made up when the loop was busy.

#include "async/notify.hpp"
#include "async/timer.hpp"
#include "async/waker.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

namespace vandrel::daemon {

// Whole seconds from `wall_now` to the next multiple of the interval since the Unix epoch: 1 to
// `poll_interval`, never 0 (a time exactly on a multiple waits a whole interval). A wall clock before the
// epoch counts as the epoch. `poll_interval` must be at least 1.
std::uint64_t first_tick_delay(std::chrono::system_clock::time_point wall_now, std::uint64_t poll_interval);

// The instants first + k * period.
class TickSchedule {
  public:
    using Clock = std::chrono::steady_clock;

    TickSchedule(Clock::time_point first, Clock::duration period) : next_(first), period_(period) {}

    Clock::time_point next() const { return next_; }

    // The tick due at `next()` was taken at `now`: the following one is the first instant of the grid that
    // lies after `now`, so ticks that fell due meanwhile are skipped, not delivered in a burst.
    void advance(Clock::time_point now);

  private:
    Clock::time_point next_;
    Clock::duration period_;
};

// A `select` source that is ready at the next tick.
class TickSource {
  public:
    using value_type = std::monostate;

    explicit TickSource(async::TimerSource<std::chrono::steady_clock> timer) : source_(std::move(timer)) {}
    explicit TickSource(async::NotifiedSource notified) : source_(std::move(notified)) {}

    std::optional<std::monostate> poll(async::PollContext& context) {
        return std::visit([&context](auto& source) { return source.poll(context); }, source_);
    }

  private:
    std::variant<async::TimerSource<std::chrono::steady_clock>, async::NotifiedSource> source_;
};

// Where the ticks come from: the monotonic clock in the daemon; tests drive them by hand.
class PollTimer {
  public:
    virtual ~PollTimer() = default;

    // The first tick after `first_delay`, then one every `period`.
    virtual void start(std::chrono::seconds first_delay, std::chrono::seconds period) = 0;
    virtual TickSource next_tick() = 0;
    // Called once the loop has taken the tick of `next_tick()`.
    virtual void tick_taken() = 0;
};

class SteadyPollTimer : public PollTimer {
  public:
    void start(std::chrono::seconds first_delay, std::chrono::seconds period) override;
    TickSource next_tick() override;
    void tick_taken() override;

  private:
    std::optional<TickSchedule> schedule_;
};

}  // namespace vandrel::daemon
