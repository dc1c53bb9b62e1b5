/*
 * Two retry loops share one back-off scheme. run_daemon_loop alternates an initialisation attempt
 * with a run of the event loop and sleeps after every failed attempt or unexpected end of a run,
 * with a delay that grows with consecutive failures. run_credentials_write_back sleeps before each
 * write until nothing is held. Both take their delays from initial_backoff and next_backoff_delay
 * with the injected jitter, and both stop on their token.
 */
#include "daemon.hpp"

#include "async/timer.hpp"
#include "daemon_log_targets.hpp"
#include "log/log.hpp"

#include <cstdint>
#include <utility>

namespace vandrel::daemon {

namespace {

// For the "{:.1f}" log text: secs 2 with nanos 500000000 gives 2.5.
float seconds_of(const common::BackoffDuration& delay) {
    return static_cast<float>(delay.secs) + static_cast<float>(delay.nanos) / 1e9F;
}

// Starts at kInitialBackoff (1 s), caps at kMaxBackoff (900 s), with 2 as the third argument.
common::RetryBackoff initial_backoff() {
    return {common::BackoffDuration::from_secs(kInitialBackoff.count()),
            common::BackoffDuration::from_secs(kMaxBackoff.count()), 2};
}

}  // namespace

boost::asio::awaitable<void> cancellable_sleep(std::chrono::nanoseconds delay,
                                               async::CancellationToken token) {
    co_await async::sleep_for(std::move(token), delay);
}

boost::asio::awaitable<void> run_credentials_write_back(std::shared_ptr<UnsavedCredentials> unsaved,
                                                        std::optional<std::string> config_path,
                                                        SettingsLocations locations,
                                                        async::CancellationToken token,
                                                        DaemonLoopOptions::Sleep sleep,
                                                        common::JitterSource jitter) {
    auto backoff = initial_backoff();
    // Checked before every attempt, so nothing is written when nothing is held; the loop stops
    // once a write leaves nothing held.
    while (unsaved->held() && !token.is_cancelled()) {
        auto delay = common::next_backoff_delay(backoff, jitter);
        co_await sleep(delay.to_chrono(), token);
        // The sleep also ends early on cancellation, so this second check stops a write after a
        // stop request.
        if (token.is_cancelled()) {
            break;
        }
        unsaved->write(config_path, locations);
    }
}

boost::asio::awaitable<void> run_daemon_loop(CliArgs args, async::CancellationToken root_token,
                                             DaemonLoopOptions options) {
    // Callers may leave `sleep` empty; the cancellable sleep is the default.
    if (!options.sleep) {
        options.sleep = cancellable_sleep;
    }
    // One back-off for the whole run, so consecutive failures lengthen the delay.
    auto backoff = initial_backoff();
    std::uint32_t attempt = 0;
    for (;;) {
        ++attempt;
        if (root_token.is_cancelled()) {
            log::info(kDaemonTarget, "Cancellation requested, exiting daemon loop");
            break;
        }
        log::info(kDaemonTarget, "Starting initialization attempt {}", attempt);

        auto initialized = co_await options.initialize(args);
        if (!initialized) {
            auto delay = common::next_backoff_delay(backoff, options.jitter);
            log::error(kDaemonTarget, "Initialization failed (attempt {}): {}. Retrying in {:.1f}s...",
                       attempt, initialized.error().to_string(), seconds_of(delay));
            // A cancelled sleep returns early and the check at the top of the loop then exits.
            co_await options.sleep(delay.to_chrono(), root_token);
            continue;
        }

        log::info(kDaemonTarget, "Initialization successful");
        // Reset after each success so that a later failure starts again from the initial delay
        // instead of the grown one.
        backoff.current_delay = common::BackoffDuration::from_secs(kInitialBackoff.count());
        log::info(kDaemonTarget, "Starting main event loop");
        co_await options.run_event_loop(std::move(*initialized), root_token);

        // The event loop returning after cancellation is the normal way out; any other return is
        // treated as a failure.
        if (root_token.is_cancelled()) {
            log::info(kDaemonTarget, "Cancellation requested, exiting daemon loop");
            break;
        }
        auto delay = common::next_backoff_delay(backoff, options.jitter);
        log::warn(kDaemonTarget, "Main event loop exited unexpectedly. Retrying in {:.1f}s...",
                  seconds_of(delay));
        co_await options.sleep(delay.to_chrono(), root_token);
    }
    log::info(kDaemonTarget, "Daemon loop completed");
}

}  // namespace vandrel::daemon
