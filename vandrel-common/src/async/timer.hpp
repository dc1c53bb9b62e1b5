#pragma once

// Timers as `select` sources, and the cancellable sleeps every waiting loop of the daemon uses.

#include "async/cancellation.hpp"
#include "async/select.hpp"
#include "async/waker.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/basic_waitable_timer.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <variant>

namespace vandrel::async {

// Ready once `Clock` reaches the deadline. The timer is armed on the first poll, on the polling task's
// executor, and disarmed when the source is dropped.
template <class Clock>
class TimerSource {
  public:
    using value_type = std::monostate;

    explicit TimerSource(typename Clock::time_point deadline) : deadline_(deadline) {}
    TimerSource(TimerSource&&) noexcept = default;
    TimerSource& operator=(TimerSource&&) = delete;

    std::optional<std::monostate> poll(PollContext& context) {
        // The flag covers clocks that may step back after the timer has fired.
        if (fired_->load() || Clock::now() >= deadline_) {
            return std::monostate{};
        }
        if (!timer_) {
            timer_ = std::make_unique<boost::asio::basic_waitable_timer<Clock>>(context.executor, deadline_);
            timer_->async_wait([fired = fired_, waker = context.waker](boost::system::error_code error) {
                if (!error) {
                    fired->store(true);
                    waker->wake();
                }
            });
        }
        return std::nullopt;
    }

  private:
    typename Clock::time_point deadline_;
    std::shared_ptr<std::atomic<bool>> fired_ = std::make_shared<std::atomic<bool>>(false);
    std::unique_ptr<boost::asio::basic_waitable_timer<Clock>> timer_;
};

template <class Clock, class Duration>
TimerSource<Clock> timer_at(std::chrono::time_point<Clock, Duration> deadline) {
    // Rounded up so that a wait never ends before the deadline.
    return TimerSource<Clock>(std::chrono::ceil<typename Clock::duration>(deadline));
}

template <class Rep, class Period>
TimerSource<std::chrono::steady_clock> timer_after(std::chrono::duration<Rep, Period> delay) {
    return timer_at(std::chrono::steady_clock::now() + delay);
}

// True when the deadline was reached, false when the token was cancelled first (or already was).
template <class Clock, class Duration>
boost::asio::awaitable<bool> sleep_until(CancellationToken token,
                                         std::chrono::time_point<Clock, Duration> deadline) {
    auto first = co_await select_in_order(cancelled(token), timer_at(deadline));
    co_return first.index() == 1;
}

template <class Rep, class Period>
boost::asio::awaitable<bool> sleep_for(CancellationToken token, std::chrono::duration<Rep, Period> delay) {
    return sleep_until(std::move(token), std::chrono::steady_clock::now() + delay);
}

}  // namespace vandrel::async
