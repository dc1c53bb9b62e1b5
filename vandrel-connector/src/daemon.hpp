#pragma once

// Keeps the daemon alive until the root token is cancelled: an initialisation attempt, then a run, and a
// back-off sleep after every failed attempt or unexpected end of a run.

#include "async/cancellation.hpp"
#include "cli.hpp"
#include "configuration.hpp"
#include "init.hpp"
#include "model/backoff.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <functional>

namespace vandrel::daemon {

inline constexpr std::chrono::seconds kInitialBackoff{1};
inline constexpr std::chrono::seconds kMaxBackoff{900};

struct DaemonLoopOptions {
    using Initialize =
        std::function<boost::asio::awaitable<boost::system::result<Configuration, InitializationError>>(
            CliArgs)>;
    using RunEventLoop = std::function<boost::asio::awaitable<void>(Configuration, async::CancellationToken)>;
    // Sleeps for the delay or until the token is cancelled, whichever comes first.
    using Sleep =
        std::function<boost::asio::awaitable<void>(std::chrono::nanoseconds, async::CancellationToken)>;

    Initialize initialize;
    RunEventLoop run_event_loop;
    common::JitterSource jitter = common::thread_jitter_millis;
    Sleep sleep;
};

// The daemon's sleep: ends early on cancellation, so that a stop request during a back-off of up to 900 s
// is honoured at once instead of outlasting the service manager's stop time-out.
boost::asio::awaitable<void> cancellable_sleep(std::chrono::nanoseconds delay,
                                               async::CancellationToken token);

// Returns only after `root_token` has been cancelled.
boost::asio::awaitable<void> run_daemon_loop(CliArgs args, async::CancellationToken root_token,
                                             DaemonLoopOptions options);

}  // namespace vandrel::daemon
