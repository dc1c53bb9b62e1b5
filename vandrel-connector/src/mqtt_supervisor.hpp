#pragma once

// The MQTT supervisor: follows the cloud preferences and runs one MQTT stack while the cloud link is enabled,
// handing it every outbound message (or dropping the message while none runs). Also the start and stop of a
// stack, and the stack's command forwarder, which hands each accepted cloud command to the nymea client.

#include "async/cancellation.hpp"
#include "async/channel.hpp"
#include "client/request.hpp"
#include "cloud_preferences.hpp"
#include "config.hpp"
#include "model/cloud_command.hpp"
#include "model/outbound.hpp"
#include "nymea/cloud_configuration.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <optional>

namespace vandrel::daemon {

// The supervisor's handle to the running stack's publisher: the sending end of its `publisher_channel`.
using MqttPublisher = async::UnboundedSender<common::OutboundMessage>;

// The supervisor's own record of the running stack.
struct MqttStackSlots {
    std::optional<async::CancellationToken> mqtt_stack_token;
    std::optional<MqttPublisher> mqtt_publisher;
};

// Cancels and forgets the recorded stack, if any, and drops its publisher. Never waits.
void cancel_active_mqtt_stack(MqttStackSlots& slots);

// Ends a recorded stack, then builds a new one under a child of `parent` and starts its six tasks. When the
// client cannot be built (the trust anchors cannot be read) the error is logged and no stack runs.
void start_mqtt_connector(const mqtt::MqttConfig& config, MqttStackSlots& slots,
                          async::Sender<nymea::NymeaConnectorRequest> nymea_request_channel,
                          async::CancellationToken parent, const mqtt::MqttStackOptions& options,
                          const boost::asio::any_io_executor& executor);

boost::asio::awaitable<void> run_mqtt_supervisor(
    mqtt::MqttConfig config, async::Receiver<nymea::CloudConfiguration> cloud_config_channel,
    CloudPreferencesManager preferences, async::Sender<nymea::NymeaConnectorRequest> nymea_request_channel,
    async::Receiver<common::OutboundMessage> forward_channel, async::CancellationToken token,
    mqtt::MqttStackOptions options = {});

// Hands each command to the nymea client as a `Skarnold` request; ends when `mqtt_stack_token` is cancelled.
boost::asio::awaitable<void> run_command_forwarder(
    async::Receiver<common::SkarnoldCommand> inbound_command_channel,
    async::CancellationToken mqtt_stack_token,
    async::Sender<nymea::NymeaConnectorRequest> nymea_request_channel);

}  // namespace vandrel::daemon
