/*
 * Schedules poll ticks. The first delay is aligned to the wall clock, after which `TickSchedule`
 * keeps a steady-clock grid that `SteadyPollTimer` turns into timer sources.
 */
#include "frame/poll_timer.hpp"

namespace vandrel::daemon {

std::uint64_t first_tick_delay(std::chrono::system_clock::time_point wall_now, std::uint64_t poll_interval) {
    const auto since_epoch = std::chrono::floor<std::chrono::seconds>(wall_now.time_since_epoch()).count();
    const std::uint64_t seconds = since_epoch > 0 ? static_cast<std::uint64_t>(since_epoch) : 0;
    // 1000 s since the epoch with interval 300 gives 300 - 100 = 200.
    return poll_interval - seconds % poll_interval;
}

void TickSchedule::advance(Clock::time_point now) {
    if (now < next_) {
        next_ += period_;
        return;
    }
    // With next at 10 s and period 5 s, a tick taken at 23 s gives behind 2, so next becomes 25 s.
    const auto behind = (now - next_) / period_;
    next_ += period_ * (behind + 1);
}

void SteadyPollTimer::start(std::chrono::seconds first_delay, std::chrono::seconds period) {
    schedule_.emplace(std::chrono::steady_clock::now() + first_delay, period);
}

TickSource SteadyPollTimer::next_tick() {
    return TickSource(async::timer_at(schedule_->next()));
}

void SteadyPollTimer::tick_taken() {
    schedule_->advance(std::chrono::steady_clock::now());
}

}  // namespace vandrel::daemon
