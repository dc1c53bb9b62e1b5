/*
 * Sets up and runs one daemon run. It checks the MQTT settings first, then builds the `RunContext`
 * that every task shares. If the settings file forces cloud preferences, it queues that value
 * before any task starts. It then spawns the tasks through a tracker and waits for cancellation or
 * for every tracked task to end. Last, it gives the tasks up to the grace period to finish.
 */
#include "run_loop.hpp"

#include "async/select.hpp"
#include "async/task_tracker.hpp"
#include "async/timer.hpp"
#include "daemon_log_targets.hpp"
#include "log/log.hpp"
#include "nymea_link/initial_fetch.hpp"
#include "settings/url.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>
#include <utility>

namespace vandrel::daemon {

namespace {

// A task that escapes with an exception is written to the log rather than to a console nobody reads.
void log_escaped(std::exception_ptr error) {
    // Rethrowing is the only way to get at the exception's type. An `std::exception` logs its
    // `what()` text; anything else gets only a generic line.
    try {
        std::rethrow_exception(std::move(error));
    } catch (const std::exception& e) {
        log::error(kRunTarget, "Task ended with an exception: {}", e.what());
    } catch (...) {
        log::error(kRunTarget, "Task ended with an unknown exception");
    }
}

}  // namespace

// Returns nothing only when none of the three settings is set. If just
// `ENERGY_MONITORING_ENABLED=false` is set, the result is {cloud true, energy false, research
// false}: unset values take their defaults.
std::optional<nymea::CloudConfiguration> cloud_preferences_override(const Configuration& config) {
    if (!config.cloud_enabled && !config.energy_monitoring_enabled && !config.research_data_enabled) {
        return std::nullopt;
    }
    return nymea::CloudConfiguration{config.cloud_enabled.value_or(true),
                                     config.energy_monitoring_enabled.value_or(true),
                                     config.research_data_enabled.value_or(false)};
}

boost::asio::awaitable<void> run_event_loop(Configuration config, async::CancellationToken token,
                                            const RunTasks& tasks) {
    // Every task and the detached initial fetch are spawned on this coroutine's executor.
    auto executor = co_await boost::asio::this_coro::executor;

    // Every task spawned through the tracker hands an escaped exception to `log_escaped`.
    async::TaskTracker task_tracker(log_escaped);
    log::info(kRunTarget, "Task tracker created");
    CloudPreferencesManager preferences;
    log::info(kRunTarget, "Cloud preferences manager initialized");
    auto averager = std::make_shared<nymea::PowerAverager>();
    log::info(kRunTarget, "Power averager initialized");

    // This runs before any channel or task exists, so unusable MQTT settings end the run with
    // nothing to wind down.
    auto mqtt = build_mqtt_config(config);
    if (!mqtt) {
        log::error(kRunTarget, "{}", to_string(mqtt.error()));
        // Nothing a retry could mend: the daemon stops.
        token.cancel();
        co_return;
    }
    log::info(kRunTarget, "MQTT configuration prepared: {}", debug(*mqtt));

    // Only the nymea request channel is bounded, at `kNymeaRequestChannelCapacity` (64); the
    // forward and cloud-config channels are unbounded. The averager and preferences move into the
    // context, and the token is copied into it.
    RunContext run{
        .nymea_addr = format_socket_address(config.nymea_addr),
        .poll_interval = config.poll_interval,
        .mqtt_config = std::move(*mqtt),
        .nymea_request_channel = async::channel<nymea::NymeaConnectorRequest>(kNymeaRequestChannelCapacity),
        .forward_channel = async::unbounded_channel<common::OutboundMessage>(),
        .cloud_config_channel = async::unbounded_channel<nymea::CloudConfiguration>(),
        .thing_change_notify = async::Notify(),
        .server_uuid_cell = std::make_shared<nymea::ServerUuidCell>(),
        .power_averager = std::move(averager),
        .preferences = std::move(preferences),
        .token = token};

    if (auto forced = cloud_preferences_override(config)) {
        log::write(log::Level::Info, kRunTarget,
                   {{"cloud_enabled", log::flag(forced->cloud_enabled)},
                    {"energy_monitoring_enabled", log::flag(forced->energy_monitoring_enabled)},
                    {"research_data_enabled", log::flag(forced->research_data_enabled)}},
                   "Cloud preferences override detected in settings file -- applying override");
        // The preferences are locked before the forced value goes to the supervisor's channel.
        run.preferences.lock_cloud_preferences_override();
        // No task runs yet, so the supervisor reads this value before any other.
        (void)run.cloud_config_channel.sender.send(*forced);
        log::info(kRunTarget,
                  "Cloud preferences override pushed to supervisor; MQTT will start with overridden values");
    }

    task_tracker.spawn(executor, tasks.nymea_client(run));
    log::info(kRunTarget, "Nymea Connector task spawned");

    // The initial cloud-configuration fetch is not tracked, so neither the wait below nor the
    // grace period waits for it. It is given `tasks.initial_fetch_deadline`, which defaults to 15
    // s.
    boost::asio::co_spawn(
        executor,
        fetch_initial_cloud_configuration(run.nymea_request_channel.sender, run.cloud_config_channel.sender,
                                          tasks.initial_fetch_deadline),
        boost::asio::detached);

    task_tracker.spawn(executor, tasks.periodic_data_loop(run));
    log::info(kRunTarget, "Periodic data loop task spawned");

    // The claiming service runs in every run; without a bus it keeps retrying while the rest runs on.
    if (tasks.dbus_service) {
        task_tracker.spawn(executor, tasks.dbus_service(run));
        log::info(kRunTarget, "DBus loop task spawned");
    }

    if (tasks.credentials_write_back) {
        task_tracker.spawn(executor, tasks.credentials_write_back(run));
    }

    task_tracker.spawn(executor, tasks.mqtt_supervisor(run));
    log::info(kRunTarget, "MQTT supervisor task spawned");
    log::info(kRunTarget, "All tasks spawned successfully");
    // Closing the tracker lets `all_tasks_ended` complete once the spawned tasks have ended. No
    // task may be spawned after this.
    task_tracker.close();

    // Index 0 is the token's cancellation and index 1 is every tracked task having ended.
    auto ended = co_await async::select(async::cancelled(token), async::all_tasks_ended(task_tracker));
    if (ended.index() == 0) {
        log::info(kRunTarget, "Cancellation token triggered, waiting for tasks to finish...");
    } else {
        log::info(kRunTarget, "All tasks finished. Exiting.");
    }

    log::info(kRunTarget, "Exiting main run loop after grace period...");
    // The tasks get up to the grace period to wind down; once they all have, there is nothing to wait for.
    co_await async::select_in_order(async::all_tasks_ended(task_tracker),
                                    async::timer_after(tasks.grace_period));
}

}  // namespace vandrel::daemon
