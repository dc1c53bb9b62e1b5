#pragma once

// The MQTT client as the stack's tasks use it, and the task that drives it. A handle queues publish and
// subscribe requests (the outgoing publisher's side) and an event loop owns the session and carries the
// requests out (the event loop task's side). The two are joined by a queue of 25 requests, so a publisher
// waits, or holds its messages back, while the connection is down or slow. Both keep count of the bytes
// handed over and not yet let go, so that the publisher's budget covers them too.
//
// The event loop task is where every connection, reconnection, keep-alive and packet of a stack happens
// while it asks the client for its next event. It reports the connection state on the status watch, passes
// every CONNACK to the outgoing publisher (which subscribes after each) and every received publish to the
// inbound handler, and waits with a doubling delay after a failed connection.

#include "async/cancellation.hpp"
#include "async/channel.hpp"
#include "async/notify.hpp"
#include "async/oneshot.hpp"
#include "async/watch.hpp"
#include "config.hpp"
#include "connector/error.hpp"
#include "connector/mqtt_client.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/system/result.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace vandrel::mqtt {

inline constexpr std::size_t kRequestQueueCapacity = 25;

struct PublishRequest {
    std::string topic;
    std::string payload;
    int qos = 0;
    std::optional<std::string> correlation_data;
};

struct SubscribeRequest {
    std::string filter;
    int qos = 1;
};

using MqttRequest = std::variant<PublishRequest, SubscribeRequest>;

// What a publish counts against the outbound budget: its topic, payload and correlation data.
std::size_t publish_weight(const PublishRequest& request);

// The outbound bytes one stack holds, in the weight the budget counts. `waiting`: in the outgoing publisher's
// backlog. `handed`: given to the client and not let go yet, in the request queue or inside the client
// library, which keeps a publish until it has written it (QoS 0) or the broker has acknowledged it (QoS 1),
// and cannot give it back. Written by the publisher and the event loop, readable by anyone.
struct OutboundBytes {
    std::atomic<std::size_t> waiting{0};
    std::atomic<std::size_t> handed{0};

    std::size_t total() const { return waiting.load() + handed.load(); }
};

// Topic and filter rules of MQTT: not empty, no NUL, at most 65535 bytes; a topic has no wildcard; in a
// filter "+" fills a whole level and "#" only the last one.
bool valid_topic(const std::string& topic);
bool valid_filter(const std::string& filter);

class MqttClientHandle {
  public:
    enum class Queued { Yes, Full };
    // Whether the request went into the queue, or why it was refused (`InvalidTopic`, `InvalidTopicFilter`,
    // `RequestQueueClosed`).
    using TryResult = boost::system::result<Queued, MqttConnectorError>;

    MqttClientHandle(async::Sender<MqttRequest> requests, async::Notify room,
                     std::shared_ptr<OutboundBytes> bytes)
        : requests_(std::move(requests)), room_(std::move(room)), bytes_(std::move(bytes)) {}

    // Never waits: `Full` when the queue has no room (wait on `room()`, then try again). A queued publish
    // counts as handed over.
    TryResult try_publish(PublishRequest request) const;
    // Waits for room; fails when refused.
    boost::asio::awaitable<boost::system::result<void, MqttConnectorError>> subscribe(
        SubscribeRequest request) const;

    // Signalled whenever the event loop takes a request or the library lets go of publishes.
    const async::Notify& room() const { return room_; }
    const std::shared_ptr<OutboundBytes>& bytes() const { return bytes_; }

  private:
    async::Sender<MqttRequest> requests_;
    async::Notify room_;
    std::shared_ptr<OutboundBytes> bytes_;
};

// What one call of the event loop gives: an event, or the failure of the connection (a `Connection` error).
using LoopEvent = boost::system::result<ClientEvent, MqttConnectorError>;

class MqttEventLoop {
  public:
    MqttEventLoop(std::shared_ptr<MqttSession> session, async::Receiver<MqttRequest> requests,
                  async::Notify room, std::shared_ptr<OutboundBytes> bytes,
                  std::chrono::nanoseconds connection_timeout);
    MqttEventLoop(MqttEventLoop&&) noexcept;
    MqttEventLoop& operator=(MqttEventLoop&&) = delete;
    ~MqttEventLoop();

    // Connects when there is no connection (the blocking part on a thread of its own, the whole attempt up to
    // the broker's acknowledgement bounded by the connection time-out), then carries out queued requests,
    // reads, writes and keeps the connection alive until it has one event to report. After an error the
    // connection is gone and the next call starts a new attempt. None once the token is cancelled.
    boost::asio::awaitable<std::optional<LoopEvent>> poll(const async::CancellationToken& token);

    struct State;

  private:
    std::unique_ptr<State> state_;
};

struct MqttClient {
    MqttClientHandle handle;
    MqttEventLoop event_loop;
};

// The handle and the event loop of one session, joined by the request queue of 25 entries.
MqttClient make_mqtt_client(std::shared_ptr<MqttSession> session,
                            std::chrono::nanoseconds connection_timeout);

// "1s", "30s", "250ms".
std::string duration_debug(std::chrono::nanoseconds duration);

boost::asio::awaitable<void> run_mqtt_event_loop(
    MqttEventLoop loop, async::UnboundedSender<ConnAck> connack_channel,
    async::UnboundedSender<IncomingPublish> incoming_publish_channel,
    async::WatchSender<bool> mqtt_status_watch, async::CancellationToken mqtt_stack_token,
    MqttStackOptions options);

}  // namespace vandrel::mqtt
