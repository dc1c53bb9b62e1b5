#pragma once

// The outgoing publisher: the only place that publishes to the cloud and the only place that subscribes.
// Each outbound message is written as JSON and published on the topic and QoS of its kind (a response on the
// route the inbound handler recorded); after every CONNACK the command filter is subscribed at QoS 1.
//
// While the broker is away, or does not take or acknowledge what it is sent, the messages wait here, within a
// byte budget: when it is used up, the oldest telemetry and metrics go first, then the oldest events and
// responses, each with a WARN record, so the newest messages are the ones delivered when the broker is back.
//
// The budget also covers what was handed to the client and is still held there (queued, unwritten QoS 0,
// unacknowledged QoS 1). Those are the oldest messages, but the client cannot give them back, so "dropping
// the oldest" cannot reach them: the client is handed a message only while it holds less than half the
// budget with it, newer messages wait here in the other half, and the drops are taken from here. A broker
// that stops reading or acknowledging then gets, once it is back, the oldest half and the newest half of what
// was sent meanwhile. The held bytes stay within the budget; only a message larger than half the budget
// can take them above it (it is still handed over once the client holds nothing, and the newest message is
// always kept).

#include "async/cancellation.hpp"
#include "async/channel.hpp"
#include "config.hpp"
#include "connector/eventloop.hpp"
#include "model/outbound.hpp"
#include "responsemap.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>

namespace vandrel::mqtt {

// What one outbound message becomes on the wire, or none when it cannot be written (logged).
std::optional<PublishRequest> prepare_publish(common::OutboundMessage message, const MqttTopics& topics,
                                              ResponseMap& routes);

// Messages waiting to be handed to the client, oldest first, within a byte budget shared with what the
// client holds (`counts.handed`). Keeps `counts.waiting` up to date.
class OutboundBacklog {
  public:
    OutboundBacklog(std::size_t budget, OutboundBytes& counts) : budget_(budget), counts_(counts) {}
    ~OutboundBacklog() { counts_.waiting -= bytes_; }
    OutboundBacklog(const OutboundBacklog&) = delete;
    OutboundBacklog& operator=(const OutboundBacklog&) = delete;

    // Makes room by dropping the oldest QoS 0 messages first, then the oldest others.
    void push(PublishRequest request);
    bool empty() const { return items_.empty(); }
    PublishRequest& front() { return items_.front(); }
    // Whether the oldest message may be handed over now: when the client holds nothing, or holds at most
    // half the budget with it.
    bool front_fits() const;
    void pop_front();
    std::size_t bytes() const { return bytes_; }
    std::size_t size() const { return items_.size(); }
    std::size_t dropped() const { return dropped_; }

  private:
    void drop_one();

    std::size_t budget_;
    OutboundBytes& counts_;
    std::size_t bytes_ = 0;
    std::size_t dropped_ = 0;
    std::deque<PublishRequest> items_;
};

boost::asio::awaitable<void> run_mqtt_outgoing(MqttTopics topics, MqttClientHandle client,
                                               std::shared_ptr<ResponseMap> routes,
                                               async::Receiver<ConnAck> connack_channel,
                                               async::Receiver<common::OutboundMessage> publisher_channel,
                                               async::CancellationToken mqtt_stack_token,
                                               std::size_t backlog_bytes);

}  // namespace vandrel::mqtt
