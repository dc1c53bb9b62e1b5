#pragma once

// One MQTT stack's own part: the client built from the settings, the stack's queues, its response map and
// duplicate set, and the cleanup, inbound, outgoing and event loop tasks. The daemon adds the two tasks that
// talk to nymea (command forwarder, status reporter) from the ends this hands back.

#include "async/cancellation.hpp"
#include "async/channel.hpp"
#include "async/watch.hpp"
#include "config.hpp"
#include "connector/error.hpp"
#include "dedup.hpp"
#include "model/cloud_command.hpp"
#include "model/outbound.hpp"
#include "responsemap.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <memory>
#include <string>

namespace vandrel::mqtt {

struct OutboundBytes;

struct MqttStackEnds {
    // The sending end of `publisher_channel`.
    async::UnboundedSender<common::OutboundMessage> publisher_channel;
    // The receiving end of `inbound_command_channel`.
    async::Receiver<common::SkarnoldCommand> inbound_command_channel;
    // The receiving side of `mqtt_status_watch`, false at first.
    async::WatchReceiver<bool> mqtt_status_watch;
    // What the stack holds of its outbound messages, against `MqttStackOptions::backlog_bytes`.
    std::shared_ptr<const OutboundBytes> outbound;
};

// Builds the client (for TLS: the trust anchors are read now) and starts the four tasks on `executor`, each
// holding `mqtt_stack_token`. Fails with `PlatformCerts` (or another error of the client's set-up) before
// any task starts.
boost::system::result<MqttStackEnds, MqttConnectorError> start_mqtt_stack_tasks(
    const MqttConfig& config, const MqttStackOptions& options,
    const async::CancellationToken& mqtt_stack_token, const boost::asio::any_io_executor& executor);

// Every `cleanup_period`: drops expired routes and stale request UUIDs. Ends when the token is cancelled.
boost::asio::awaitable<void> run_mqtt_cleanup(async::CancellationToken mqtt_stack_token,
                                              std::shared_ptr<ResponseMap> routes,
                                              std::shared_ptr<DedupSet> dedup,
                                              std::chrono::nanoseconds period);

// Runs a task of a stack on its own; what escapes it is logged.
void spawn_stack_task(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task,
                      std::string_view target);

}  // namespace vandrel::mqtt
