#include "periodic_data.hpp"

#include "async/select.hpp"
#include "async/timer.hpp"
#include "daemon_log_targets.hpp"
#include "log/log.hpp"

#include <algorithm>
#include <limits>
#include <random>
#include <utility>

namespace vandrel::daemon {

namespace {

// `select` takes a standard generator; this one draws from the loop's injected source.
struct InjectedRng {
    using result_type = std::uint32_t;
    static constexpr result_type min() { return 0; }
    static constexpr result_type max() { return std::numeric_limits<result_type>::max(); }
    result_type operator()() { return source(); }

    std::function<std::uint32_t()> source;
};

std::uint32_t thread_random() {
    thread_local std::mt19937 generator{std::random_device{}()};
    return static_cast<std::uint32_t>(generator());
}

class PeriodicDataLoop {
  public:
    PeriodicDataLoop(std::uint64_t poll_interval, CloudPreferencesManager preferences,
                     async::CancellationToken token, RefreshHandles handles,
                     async::Notify thing_change_notify, PeriodicDataOptions options)
        : poll_interval_(std::max<std::uint64_t>(poll_interval, 1)),
          preferences_(std::move(preferences)),
          token_(std::move(token)),
          handles_(std::move(handles)),
          thing_change_notify_(std::move(thing_change_notify)),
          options_(std::move(options)),
          things_(options_.things()) {}

    boost::asio::awaitable<void> run() {
        // The short start delay runs out even after a cancellation; the main loop's first wait sees it.
        const async::CancellationToken never_cancelled;
        co_await async::sleep_for(never_cancelled, options_.start_delay);
        if (!co_await init_things_store()) {
            co_return;
        }
        co_await send_initial_transmission();
        auto timer = start_poll_timer();
        co_await main_loop(*timer);
    }

  private:
    // False when the loop was cancelled before a store could be made.
    boost::asio::awaitable<bool> init_things_store() {
        for (;;) {
            auto made = co_await things_->init_things_store(options_.snapshot_path);
            if (made) {
                co_return true;
            }
            log::error(kPeriodicDataTarget,
                       "Failed to initialize ThingsStore: {}. Trying again in 1 second...", made.error());
            if (token_.is_cancelled() || !co_await async::sleep_for(token_, options_.init_retry_delay)) {
                log::info(
                    kPeriodicDataTarget,
                    "Cancellation token is cancelled, exiting periodic data loop during initialization.");
                co_return false;
            }
        }
    }

    // A refresh without the server UUID names nothing, so it cannot be the start-up transmission: with
    // nymead coming up late that would leave the cloud without data until the next tick, up to a poll
    // interval away. The transmission waits for the handshake instead, and runs when it stores the UUID.
    boost::asio::awaitable<void> send_initial_transmission() {
        const bool deferred = initial_transmission_awaits_uuid_;
        initial_transmission_awaits_uuid_ = false;
        if (!co_await preferences_.is_energy_monitoring_enabled()) {
            log::warn(kPeriodicDataTarget,
                      "Energy monitoring disabled on startup - skipping initial data transmission.");
            co_return;
        }
        if (!co_await server_uuid_stored()) {
            initial_transmission_awaits_uuid_ = true;
            log::info(kPeriodicDataTarget,
                      "No nymea server UUID yet - initial data transmission waits for the nymea handshake.");
            co_return;
        }
        if (deferred) {
            log::info(kPeriodicDataTarget, "Nymea server UUID stored - sending initial telemetry data.");
        } else {
            log::info(kPeriodicDataTarget, "Sending initial telemetry data immediately on startup.");
        }
        auto refreshed = co_await refresh();
        log_failure(refreshed, "Failed to send initial telemetry data: {}");
        // Also after a failure: the start-up transmission was made, the next tick or change retries.
        initial_transmission_done_ = true;
    }

    std::unique_ptr<PollTimer> start_poll_timer() {
        const std::uint64_t delay = first_tick_delay(options_.wall_now(), poll_interval_);
        log::info(kPeriodicDataTarget,
                  "Next tick boundary in {} s ({} min {} s) for poll interval {} s. Scheduling periodic "
                  "transmissions.",
                  delay, delay / 60, delay % 60, poll_interval_);
        auto timer = options_.poll_timer();
        timer->start(std::chrono::seconds(delay), std::chrono::seconds(poll_interval_));
        return timer;
    }

    boost::asio::awaitable<void> main_loop(PollTimer& timer) {
        InjectedRng rng{options_.random ? options_.random : thread_random};
        for (;;) {
            auto event = co_await async::select(
                rng, timer.next_tick(), async::notified(preferences_.energy_monitoring_notify()),
                async::notified(thing_change_notify_), async::notified(handles_.server_uuid_cell->stored()),
                async::cancelled(token_));
            switch (event.index()) {
                case 0:
                    timer.tick_taken();
                    co_await on_tick();
                    break;
                case 1:
                    co_await on_energy_monitoring_activated();
                    break;
                case 2:
                    co_await on_thing_change();
                    break;
                case 3:
                    // Every handshake stores the UUID; only a start-up transmission still waiting for it
                    // cares.
                    if (initial_transmission_awaits_uuid_) {
                        co_await send_initial_transmission();
                    }
                    break;
                default:
                    log::info(kPeriodicDataTarget,
                              "Cancellation token is cancelled, exiting periodic data loop.");
                    co_return;
            }
        }
    }

    boost::asio::awaitable<void> on_tick() {
        if (!co_await preferences_.is_energy_monitoring_enabled()) {
            log::warn(kPeriodicDataTarget,
                      "Energy monitoring disabled - skipping data transmission to cloud");
            co_return;
        }
        auto refreshed = co_await refresh();
        log_failure(refreshed, "Failed to update ThingsStore: {}");
    }

    boost::asio::awaitable<void> on_energy_monitoring_activated() {
        if (initial_transmission_done_) {
            log::info(
                kPeriodicDataTarget,
                "Energy monitoring activated notification received, but initial transmission already done "
                "\u2014 skipping redundant update");
            co_return;
        }
        if (initial_transmission_awaits_uuid_) {
            // A refresh now would fail for want of the UUID; the start-up transmission runs once it is there.
            co_await send_initial_transmission();
            co_return;
        }
        log::info(kPeriodicDataTarget, "Energy monitoring activated - triggering immediate telemetry fetch");
        auto refreshed = co_await refresh();
        log_failure(refreshed, "Failed to send immediate telemetry after energy monitoring activation: {}");
    }

    boost::asio::awaitable<void> on_thing_change() {
        if (!co_await preferences_.is_energy_monitoring_enabled()) {
            log::info(
                kPeriodicDataTarget,
                "Thing change notification received, but energy monitoring disabled \u2014 skipping update");
            co_return;
        }
        log::info(kPeriodicDataTarget,
                  "Thing change notification received \u2014 triggering immediate update");
        auto refreshed = co_await refresh();
        log_failure(refreshed, "Failed to update ThingsStore after thing change notification: {}");
    }

    boost::asio::awaitable<bool> server_uuid_stored() {
        auto uuid = co_await handles_.server_uuid_cell->read();
        co_return uuid->has_value();
    }

    // Fresh clones of the handles for each refresh.
    boost::asio::awaitable<RefreshResult> refresh() { return things_->refresh_things_store(handles_); }

    // A failure is logged with the message of its trigger and left for the next trigger to mend. Kept out of
    // the awaited call: g++ 12 mishandles the format's temporary there.
    static void log_failure(const RefreshResult& refreshed, log::Format<std::string> failure) {
        if (!refreshed) {
            log::error(kPeriodicDataTarget, failure, refreshed.error());
        }
    }

    const std::uint64_t poll_interval_;
    CloudPreferencesManager preferences_;
    async::CancellationToken token_;
    RefreshHandles handles_;
    async::Notify thing_change_notify_;
    PeriodicDataOptions options_;
    std::unique_ptr<ThingsRefresher> things_;
    bool initial_transmission_done_ = false;
    // Energy monitoring was on for the start-up transmission, but the handshake had not stored the server
    // UUID yet.
    bool initial_transmission_awaits_uuid_ = false;
};

}  // namespace

boost::asio::awaitable<void> run_periodic_data_loop(
    std::uint64_t poll_interval, CloudPreferencesManager preferences, async::CancellationToken token,
    async::UnboundedSender<common::OutboundMessage> forward_channel,
    async::Sender<nymea::NymeaConnectorRequest> nymea_request_channel,
    std::shared_ptr<nymea::PowerAverager> averager, async::Notify thing_change_notify,
    std::shared_ptr<nymea::ServerUuidCell> server_uuid_cell, PeriodicDataOptions options) {
    PeriodicDataLoop loop(poll_interval, std::move(preferences), std::move(token),
                          RefreshHandles{std::move(forward_channel), std::move(nymea_request_channel),
                                         std::move(averager), std::move(server_uuid_cell)},
                          std::move(thing_change_notify), std::move(options));
    co_await loop.run();
}

}  // namespace vandrel::daemon
