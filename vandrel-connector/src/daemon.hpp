#pragma once

// Keeps the daemon alive until the root token is cancelled: an initialisation attempt, then a run, and a
// back-off sleep after every failed attempt or unexpected end of a run.

#include "async/cancellation.hpp"
#include "configuration.hpp"
#include "init.hpp"
#include "model/backoff.hpp"
#include "settings/cli.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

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

// Writes the credentials that `unsaved` holds into the settings file, again after each step of the
// initialisation back-off (2 s, 4 s, ... up to 900 s, with jitter) until a write succeeds or `token` is
// cancelled; each failed write logs an ERROR. Returns at once when nothing is held.
boost::asio::awaitable<void> run_credentials_write_back(
    std::shared_ptr<UnsavedCredentials> unsaved, std::optional<std::string> config_path,
    SettingsLocations locations, async::CancellationToken token,
    DaemonLoopOptions::Sleep sleep = cancellable_sleep,
    common::JitterSource jitter = common::thread_jitter_millis);

// Returns only after `root_token` has been cancelled.
boost::asio::awaitable<void> run_daemon_loop(CliArgs args, async::CancellationToken root_token,
                                             DaemonLoopOptions options);

}  // namespace vandrel::daemon
