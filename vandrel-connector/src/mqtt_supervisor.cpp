/*
 * Runs the lifecycle of the cloud link. run_mqtt_supervisor waits on three sources: cloud
 * configuration updates, outbound messages and app cancellation. It records the current stack in
 * an MqttStackSlots of its own. A configuration update passes through CloudPreferencesManager, and
 * only the change of the effective enabled flag decides whether start_mqtt_connector builds a
 * stack under a child of the app token or cancel_active_mqtt_stack ends it. Outbound messages go
 * to the recorded publisher, or are dropped when none is recorded. Each started stack also gets a
 * command forwarder and a status reporter, and both stop when that stack's token is cancelled.
 */
#include "mqtt_supervisor.hpp"

#include "async/select.hpp"
#include "connector.hpp"
#include "daemon_log_targets.hpp"
#include "log/log.hpp"
#include "mqtt_status_reporter.hpp"

#include <boost/asio/this_coro.hpp>

namespace vandrel::daemon {

// std::exchange empties the slot before the cancel, so a repeated call finds nothing to cancel.
// The publisher is dropped even when no token was held.
void cancel_active_mqtt_stack(MqttStackSlots& slots) {
    auto stack = std::exchange(slots.mqtt_stack_token, std::nullopt);
    if (stack) {
        log::info(kSupervisorTarget, "Cancelling active MQTT stack");
        stack->cancel();
    }
    slots.mqtt_publisher.reset();
}

void start_mqtt_connector(const mqtt::MqttConfig& config, MqttStackSlots& slots,
                          async::Sender<nymea::NymeaConnectorRequest> nymea_request_channel,
                          async::CancellationToken parent, const mqtt::MqttStackOptions& options,
                          const boost::asio::any_io_executor& executor) {
    // The previous stack ends first, so at most one stack is recorded. If the build below fails,
    // both slots stay empty.
    cancel_active_mqtt_stack(slots);
    // As a child token, it is also cancelled when the app token is, while cancelling it leaves the
    // app token alone.
    auto mqtt_stack_token = parent.child();
    auto started = mqtt::start_mqtt_stack_tasks(config, options, mqtt_stack_token, executor);
    if (!started) {
        // Without its trust anchors the link cannot be secured; it stays down until the next start.
        log::error(kSupervisorTarget, "{}", started.error());
        // This token is never recorded. With the slots empty after the cancel above, outbound
        // messages are dropped just as while the cloud is disabled.
        mqtt_stack_token.cancel();
        return;
    }
    // The forwarder receives a copy of nymea_request_channel. The status reporter below takes it
    // by move, so this spawn must come first.
    mqtt::spawn_stack_task(executor,
                           run_command_forwarder(std::move(started->inbound_command_channel),
                                                 mqtt_stack_token, nymea_request_channel),
                           kSupervisorTarget);
    StatusReporterTimings timings{options.status_heartbeat, options.status_reply_timeout};
    mqtt::spawn_stack_task(
        executor,
        run_mqtt_status_reporter(std::move(started->mqtt_status_watch), std::move(nymea_request_channel),
                                 mqtt_stack_token, timings),
        kSupervisorTarget);
    log::info(kSupervisorTarget, "MQTT connector started successfully");
    // The slots are filled only after both tasks are spawned. From here on, outbound messages
    // reach this stack's publisher.
    slots.mqtt_stack_token = std::move(mqtt_stack_token);
    slots.mqtt_publisher = std::move(started->publisher_channel);
}

boost::asio::awaitable<void> run_command_forwarder(
    async::Receiver<common::SkarnoldCommand> inbound_command_channel,
    async::CancellationToken mqtt_stack_token,
    async::Sender<nymea::NymeaConnectorRequest> nymea_request_channel) {
    log::info(kSupervisorTarget, "SkarNold command forwarder started");
    for (;;) {
        auto event = co_await async::select(async::item_from(inbound_command_channel),
                                            async::cancelled(mqtt_stack_token));
        if (event.index() == 1) {
            log::info(kSupervisorTarget, "SkarNold command forwarder stopping (cancellation received)");
            co_return;
        }
        auto& command = std::get<0>(event);
        // The command's debug text is made only for a record that is kept.
        if (log::enabled(log::Level::Info, kSupervisorTarget)) {
            log::info(kSupervisorTarget, "Received SkarNold command from MQTT: {}",
                      common::skarnold_command_debug(command));
        }
        // The command's id and text are moved into the request; the command is not used after
        // this.
        nymea::NymeaConnectorRequest request = nymea::Skarnold{command.id, std::move(command.command)};
        // A send that fails is logged and that command is lost. The loop goes on with the next
        // command.
        auto sent = co_await nymea_request_channel.send(std::move(request));
        if (!sent) {
            log::error(kSupervisorTarget, "Failed to send Nymea command: {}", sent.error().to_string());
        }
    }
}

boost::asio::awaitable<void> run_mqtt_supervisor(
    mqtt::MqttConfig config, async::Receiver<nymea::CloudConfiguration> cloud_config_channel,
    CloudPreferencesManager preferences, async::Sender<nymea::NymeaConnectorRequest> nymea_request_channel,
    async::Receiver<common::OutboundMessage> forward_channel, async::CancellationToken token,
    mqtt::MqttStackOptions options) {
    // Captured once so that every stack's tasks run on the supervisor's own executor.
    auto executor = co_await boost::asio::this_coro::executor;
    MqttStackSlots slots;
    log::info(kSupervisorTarget, "MQTT supervisor started");
    for (;;) {
        auto event = co_await async::select(async::receive_from(cloud_config_channel),
                                            async::receive_from(forward_channel), async::cancelled(token));
        if (event.index() == 2) {
            log::info(kSupervisorTarget, "App cancellation received; MQTT supervisor shutting down");
            break;
        }
        if (event.index() == 1) {
            auto& message = std::get<1>(event);
            // An empty optional means the forward channel has closed, and the supervisor ends.
            if (!message) {
                log::info(kSupervisorTarget, "Forward channel closed; MQTT supervisor exiting.");
                break;
            }
            if (!slots.mqtt_publisher) {
                log::debug(kSupervisorTarget, "Cloud is disabled; dropping outbound MQTT message");
                continue;
            }
            // A failed send means the stack no longer receives. Only the publisher is cleared; the
            // token stays recorded, so a later stop still cancels it. Messages are dropped until
            // the next start.
            if (auto sent = slots.mqtt_publisher->send(std::move(*message)); !sent) {
                log::write(log::Level::Warn, kSupervisorTarget,
                           {{"error", std::string(sent.error().to_string())}},
                           "Active MQTT publisher closed unexpectedly; clearing");
                slots.mqtt_publisher.reset();
            }
            continue;
        }
        auto& received = std::get<0>(event);
        if (!received) {
            log::info(kSupervisorTarget, "Cloud config channel closed; MQTT supervisor exiting.");
            break;
        }
        const auto update = *received;
        // The flag is read before and after the update, so the effective value decides, not the
        // incoming one. For example, with an override holding true, an incoming false reads true
        // both times and falls to the last branch with incoming=false.
        const bool was_enabled = co_await preferences.is_cloud_enabled();
        co_await preferences.update_cloud_preferences(update);
        const bool enabled = co_await preferences.is_cloud_enabled();
        if (!was_enabled && enabled) {
            if (preferences.is_override_locked()) {
                log::info(kSupervisorTarget,
                          "cloud_enabled changed false\u2192true via override: starting MQTT");
            } else {
                log::info(kSupervisorTarget, "cloud_enabled changed false\u2192true: starting MQTT");
            }
            // The app token is the parent, so app cancellation ends this stack too.
            start_mqtt_connector(config, slots, nymea_request_channel, token, options, executor);
        } else if (was_enabled && !enabled) {
            log::info(kSupervisorTarget, "cloud_enabled changed true\u2192false: stopping MQTT");
            cancel_active_mqtt_stack(slots);
        } else if (update.cloud_enabled == enabled) {
            log::write(log::Level::Info, kSupervisorTarget, {{"cloud_enabled", log::flag(enabled)}},
                       "Cloud configuration updated (no MQTT lifecycle change)");
        } else {
            log::write(log::Level::Info, kSupervisorTarget,
                       {{"cloud_enabled", log::flag(enabled)}, {"incoming", log::flag(update.cloud_enabled)}},
                       "Cloud configuration updated (overridden: Nymea value ignored)");
        }
    }
    // Reached on every exit from the loop, so no stack is left running after the supervisor
    // returns.
    cancel_active_mqtt_stack(slots);
}

}  // namespace vandrel::daemon
