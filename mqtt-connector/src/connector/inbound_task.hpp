#pragma once

// The inbound handler's task: every publish the event loop passes on goes through `accept_publish`, and the
// accepted commands go to the command forwarder.

#include "async/cancellation.hpp"
#include "async/channel.hpp"
#include "connector/inbound.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace vandrel::mqtt {

// The task: ends only when `mqtt_stack_token` is cancelled.
boost::asio::awaitable<void> run_mqtt_inbound(
    std::shared_ptr<ResponseMap> routes, std::shared_ptr<DedupSet> dedup,
    async::Receiver<IncomingPublish> incoming_publish_channel,
    async::UnboundedSender<common::SkarnoldCommand> inbound_command_channel,
    async::CancellationToken mqtt_stack_token);

}  // namespace vandrel::mqtt
