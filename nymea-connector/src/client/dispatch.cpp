/*
 * Routes traffic between nymead and the rest of the connector. `nymea_fetch_loop` waits on a
 * cancellation token, a channel of connector requests and a channel of nymead messages. Each
 * request is spawned as its own `forward_requests_task`, while each message is handled in turn by
 * `dispatch_message`. That function picks an action from the notification name in a fixed table:
 * numeric state changes go to the power averager, thing and configuration changes wake the
 * periodic loop, cloud configuration changes go to their channel, power-balance log entries are
 * dropped, and everything else is converted and sent towards the cloud. The loop outlives the
 * closing of either channel and ends only on cancellation.
 */
#include "client/dispatch.hpp"

#include "async/select.hpp"
#include "client/execution.hpp"
#include "json/debug.hpp"
#include "json/tree_codec.hpp"
#include "log/log.hpp"
#include "nymea/thing.hpp"
#include "nymea_log_targets.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <array>
#include <utility>

namespace vandrel::nymea {

namespace {

using enum NotificationAction;

// nymead spells the phase-limit name without the "e" of household.
constexpr std::array<std::pair<std::string_view, NotificationAction>, 42> kActions{{
    {"Integrations.StateChanged", StateChange},
    {"Integrations.ThingAdded", ThingChange},
    {"Integrations.ThingChanged", ThingChange},
    {"Integrations.ThingRemoved", ThingChange},
    {"Hems.CloudConfigurationChanged", CloudConfigurationChange},
    {"Energy.PowerBalanceLogEntryAdded", Ignore},
    {"Hems.PvConfigurationAdded", ConfigurationChange},
    {"Hems.PvConfigurationChanged", ConfigurationChange},
    {"Hems.PvConfigurationRemoved", ConfigurationChange},
    {"Hems.SwitchConfigurationAdded", ConfigurationChange},
    {"Hems.SwitchConfigurationChanged", ConfigurationChange},
    {"Hems.SwitchConfigurationRemoved", ConfigurationChange},
    {"Hems.BatteryConfigurationAdded", ConfigurationChange},
    {"Hems.BatteryConfigurationChanged", ConfigurationChange},
    {"Hems.BatteryConfigurationRemoved", ConfigurationChange},
    {"Hems.HeatingConfigurationAdded", ConfigurationChange},
    {"Hems.HeatingConfigurationChanged", ConfigurationChange},
    {"Hems.HeatingConfigurationRemoved", ConfigurationChange},
    {"Hems.UserConfigurationAdded", ConfigurationChange},
    {"Hems.UserConfigurationChanged", ConfigurationChange},
    {"Hems.UserConfigurationRemoved", ConfigurationChange},
    {"Hems.ChargingConfigurationAdded", ConfigurationChange},
    {"Hems.ChargingConfigurationChanged", ConfigurationChange},
    {"Hems.ChargingConfigurationRemoved", ConfigurationChange},
    {"Hems.ChargingOptimizationConfigurationAdded", ConfigurationChange},
    {"Hems.ChargingOptimizationConfigurationChanged", ConfigurationChange},
    {"Hems.ChargingOptimizationConfigurationRemoved", ConfigurationChange},
    {"Hems.ChargingSessionConfigurationAdded", ConfigurationChange},
    {"Hems.ChargingSessionConfigurationChanged", ConfigurationChange},
    {"Hems.ChargingSessionConfigurationRemoved", ConfigurationChange},
    {"Hems.HeatingRodConfigurationAdded", ConfigurationChange},
    {"Hems.HeatingRodConfigurationChanged", ConfigurationChange},
    {"Hems.HeatingRodConfigurationRemoved", ConfigurationChange},
    {"Hems.WashingMachineConfigurationAdded", ConfigurationChange},
    {"Hems.WashingMachineConfigurationChanged", ConfigurationChange},
    {"Hems.WashingMachineConfigurationRemoved", ConfigurationChange},
    {"Hems.DynamicElectricPricingConfigurationAdded", ConfigurationChange},
    {"Hems.DynamicElectricPricingConfigurationChanged", ConfigurationChange},
    {"Hems.DynamicElectricPricingConfigurationRemoved", ConfigurationChange},
    {"Hems.HousholdPhaseLimitChanged", ConfigurationChange},
    {"Hems.EmsConfigurationChanged", ConfigurationChange},
    {"Hems.DevConfigPvSurplusChanged", ConfigurationChange},
}};

// Params that do not parse are logged and dropped, so one malformed notification never stops the
// loop.
boost::asio::awaitable<void> sample_state_change(nlohmann::json params, const PowerAverager& averager) {
    auto changed = json::from_value<StateChanged>(std::move(params));
    if (!changed) {
        log::error(kRunTarget, "Failed to parse StateChanged params: {}", changed.error().to_string());
        co_return;
    }
    const auto& value = changed->value;
    // Booleans, strings and other non-numeric state values are skipped without a log entry; only
    // numbers reach the averager.
    if (!value.is_number()) {
        co_return;
    }
    // Integers of either sign become the nearest double.
    double number = 0.0;
    // The unsigned test must come first, because nlohmann's `is_number_integer` is also true for
    // unsigned values. A value such as 9223372036854775808 would not fit an int64_t, but read as
    // uint64_t it becomes 9223372036854775808.0.
    if (value.is_number_unsigned()) {
        number = static_cast<double>(value.get<std::uint64_t>());
    } else if (value.is_number_integer()) {
        number = static_cast<double>(value.get<std::int64_t>());
    } else {
        number = value.get<double>();
    }
    co_await averager.add_sample(changed->thing_id, changed->state_type_id, number);
}

// The change is logged before it is sent, so it appears in the log even when nobody receives it.
void forward_cloud_configuration(nlohmann::json params,
                                 const async::UnboundedSender<CloudConfiguration>& sender) {
    auto changed = json::from_value<CloudConfigurationChanged>(std::move(params));
    if (!changed) {
        log::error(kRunTarget, "Failed to parse CloudConfigurationChanged params: {}",
                   changed.error().to_string());
        return;
    }
    log_cloud_configuration_changed(changed->cloud_configuration);
    // A failed send is only logged; the change is not kept for a later receiver.
    if (auto sent = sender.send(changed->cloud_configuration); !sent) {
        log::warn(kRunTarget, "Failed to forward CloudConfiguration change (receiver dropped): {}",
                  sent.error().to_string());
    }
}

// A message whose conversion gives a `NymeaIdError` is logged and dropped. Otherwise the
// `OutboundMessage` is sent on `forward`, and a send failure is only logged.
void forward_to_cloud(common::NymeaResponse message,
                      const async::UnboundedSender<common::OutboundMessage>& forward) {
    auto converted = common::nymea_response_into_result(std::move(message));
    if (auto* refused = std::get_if<common::NymeaIdError>(&converted)) {
        log::error(kRunTarget, "Error converting notification: {}", refused->to_string());
        return;
    }
    if (auto sent = forward.send(std::get<common::OutboundMessage>(std::move(converted))); !sent) {
        log::error(kRunTarget, "Error sending MQTT response from nymea to cloud: {}",
                   sent.error().to_string());
    }
}

// What one wait of the loop gave.
struct Next {
    // `kind` tells which optional is filled: `request` only for `Request`, `message` only for
    // `Message`, and neither for the other kinds.
    enum class Kind { Cancelled, Request, Message, RequestsClosed, MessagesClosed } kind;
    std::optional<NymeaConnectorRequest> request;
    std::optional<common::NymeaResponse> message;
};

// Waits in random start order on the token and the channels still open.
boost::asio::awaitable<Next> next_event(async::Receiver<NymeaConnectorRequest>& requests,
                                        async::Receiver<common::NymeaResponse>& notifications,
                                        const async::CancellationToken& token, bool requests_open,
                                        bool notifications_open) {
    using Kind = Next::Kind;
    // An empty optional from a receive means that channel has closed.
    const auto from_request = [](std::optional<NymeaConnectorRequest> request) {
        return request ? Next{Kind::Request, std::move(request), std::nullopt}
                       : Next{Kind::RequestsClosed, std::nullopt, std::nullopt};
    };
    const auto from_message = [](std::optional<common::NymeaResponse> message) {
        return message ? Next{Kind::Message, std::nullopt, std::move(message)}
                       : Next{Kind::MessagesClosed, std::nullopt, std::nullopt};
    };
    // A closed channel is left out of the wait, so its closing is reported once and not again on
    // every pass.
    if (requests_open && notifications_open) {
        auto next = co_await async::select(async::cancelled(token), async::receive_from(requests),
                                           async::receive_from(notifications));
        // Index 0 is the token arm; it falls through to the `Cancelled` result at the end.
        if (next.index() == 1) {
            co_return from_request(std::move(std::get<1>(next)));
        }
        if (next.index() == 2) {
            co_return from_message(std::move(std::get<2>(next)));
        }
    } else if (requests_open) {
        auto next = co_await async::select(async::cancelled(token), async::receive_from(requests));
        if (next.index() == 1) {
            co_return from_request(std::move(std::get<1>(next)));
        }
    } else if (notifications_open) {
        auto next = co_await async::select(async::cancelled(token), async::receive_from(notifications));
        if (next.index() == 1) {
            co_return from_message(std::move(std::get<1>(next)));
        }
    } else {
        // With both channels closed, only cancellation is left to wait for.
        co_await token.cancelled();
    }
    co_return Next{Kind::Cancelled, std::nullopt, std::nullopt};
}

}  // namespace

// A linear scan of the table by exact, case-sensitive name. A message with no notification name,
// such as a reply, or with an unknown name is forwarded to the cloud. For example,
// "Hems.HousholdPhaseLimitChanged" gives `ConfigurationChange`.
NotificationAction notification_action(const std::optional<std::string>& name) {
    if (!name) {
        return ForwardToCloud;
    }
    for (const auto& [known, action] : kActions) {
        if (known == *name) {
            return action;
        }
    }
    return ForwardToCloud;
}

boost::asio::awaitable<void> dispatch_message(common::NymeaResponse message, const DispatchTargets& targets) {
    // A `StateChange` or `CloudConfigurationChange` that carries no params is dropped without a
    // log entry.
    switch (notification_action(message.notification)) {
        case StateChange:
            if (message.params) {
                co_await sample_state_change(std::move(*message.params), *targets.averager);
            }
            break;
        case ThingChange:
            log::info(kRunTarget, "Received {} notification — triggering immediate periodic loop update",
                      json::debug_text(message.notification));
            // Thing changes and configuration changes wake the same notify, so both trigger the
            // same immediate update.
            targets.thing_change_notify.notify_one();
            break;
        case ConfigurationChange:
            log::info(kRunTarget,
                      "Received HEMS config notification {} — triggering immediate periodic loop update",
                      json::debug_text(message.notification));
            targets.thing_change_notify.notify_one();
            break;
        case CloudConfigurationChange:
            if (message.params) {
                forward_cloud_configuration(std::move(*message.params), targets.cloud_config);
            }
            break;
        case Ignore:
            // Only the power-balance entry maps to `Ignore`, so the text names it directly.
            log::debug(
                kRunTarget,
                "Received PowerBalanceLogEntryAdded notification — ignoring (telemetry is sent via periodic "
                "loop)");
            break;
        case ForwardToCloud:
            // The message is moved only here, after its notification name has already been read
            // for the switch.
            forward_to_cloud(std::move(message), targets.forward);
            break;
    }
}

boost::asio::awaitable<void> nymea_fetch_loop(std::shared_ptr<NymeaClient> client,
                                              async::Receiver<NymeaConnectorRequest> requests,
                                              async::Receiver<common::NymeaResponse> notifications,
                                              DispatchTargets targets, async::CancellationToken token) {
    // Spawned request tasks run on the loop's own executor.
    const auto executor = co_await boost::asio::this_coro::executor;
    // The flags track which channels have closed; once false they stay false, and the loop keeps
    // waiting on whatever is still open.
    bool requests_open = true;
    bool notifications_open = true;
    for (;;) {
        // Messages are awaited inline, so notifications are handled one at a time in arrival
        // order. A request only costs the loop a spawn.
        auto next = co_await next_event(requests, notifications, token, requests_open, notifications_open);
        switch (next.kind) {
            case Next::Kind::Cancelled:
                log::info(kRunTarget, "Cancellation token is cancelled, exiting nymea fetch loop.");
                co_return;
            case Next::Kind::RequestsClosed:
                requests_open = false;
                break;
            case Next::Kind::MessagesClosed:
                notifications_open = false;
                break;
            case Next::Kind::Request:
                // The check avoids building the debug text of a request when debug logging is off.
                if (log::enabled(log::Level::Debug, kRunTarget)) {
                    log::debug(kRunTarget, "Received request: {}", debug(*next.request));
                }
                // Each request runs on its own, so a slow one never holds up the others or this loop.
                boost::asio::co_spawn(
                    executor, forward_requests_task(std::move(*next.request), client, targets.forward),
                    boost::asio::detached);
                break;
            case Next::Kind::Message:
                co_await dispatch_message(std::move(*next.message), targets);
                break;
        }
    }
}

}  // namespace vandrel::nymea
