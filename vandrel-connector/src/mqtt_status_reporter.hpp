#pragma once

// Tells nymead whether the MQTT connection to the cloud is up: once when a stack starts, on every change, as
// a heartbeat while connected, and a final "not connected" when the stack stops.

#include "async/cancellation.hpp"
#include "async/channel.hpp"
#include "async/watch.hpp"
#include "client/request.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>

namespace vandrel::daemon {

struct StatusReporterTimings {
    std::chrono::nanoseconds heartbeat = std::chrono::seconds(10);
    // Counted from the moment the request is queued.
    std::chrono::nanoseconds reply_timeout = std::chrono::seconds(5);
};

// One "Hems.SetMqttConnectionStatus" report; every outcome is logged.
boost::asio::awaitable<void> send_mqtt_connection_status(
    const async::Sender<nymea::NymeaConnectorRequest>& nymea_request_channel, bool connected,
    std::chrono::nanoseconds reply_timeout);

boost::asio::awaitable<void> run_mqtt_status_reporter(
    async::WatchReceiver<bool> mqtt_status_watch,
    async::Sender<nymea::NymeaConnectorRequest> nymea_request_channel,
    async::CancellationToken mqtt_stack_token, StatusReporterTimings timings);

}  // namespace vandrel::daemon
