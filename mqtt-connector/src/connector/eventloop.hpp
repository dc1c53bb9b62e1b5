#pragma once

// The task that drives the MQTT client: every connection, reconnection, keep-alive and packet of a stack
// happens while it asks the client for its next event. It reports the connection state on the status
// watch, passes every CONNACK to the outgoing publisher (which subscribes after each) and every received
// publish to the inbound handler, and waits with a doubling delay after a failed connection.

#include "async/cancellation.hpp"
#include "async/channel.hpp"
#include "async/watch.hpp"
#include "config.hpp"
#include "connector/client.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>

namespace vandrel::mqtt {

// "1s", "30s", "250ms".
std::string duration_debug(std::chrono::nanoseconds duration);

boost::asio::awaitable<void> run_mqtt_event_loop(MqttEventLoop loop, async::UnboundedSender<ConnAck> connacks,
                                                 async::UnboundedSender<IncomingPublish> incoming,
                                                 async::WatchSender<bool> status,
                                                 async::CancellationToken token, MqttStackOptions options);

}  // namespace vandrel::mqtt
