/*
 * Turns outbound messages into MQTT publish requests and feeds them to the client under a byte
 * budget. `prepare_publish` takes the topic and QoS from the message kind; for a response it
 * removes the recorded route from the shared `ResponseMap` and restores the cloud's id.
 * `OutboundBacklog` holds the prepared requests and drops QoS 0 ones first when full.
 * `run_mqtt_outgoing` loops: it hands over whatever fits, then waits for a new message, a CONNACK
 * that triggers the command subscription, cancellation, or room in the client's queue.
 */
#include "connector/outgoing.hpp"

#include "async/select.hpp"
#include "connector/error.hpp"
#include "json/debug.hpp"
#include "log/log.hpp"
#include "mqtt_log_targets.hpp"

#include <algorithm>
#include <array>

namespace vandrel::mqtt {
namespace {
// The QoS levels the publisher uses, by their MQTT number.
enum class QoS { AtMostOnce, AtLeastOnce };
}  // namespace
}  // namespace vandrel::mqtt

namespace vandrel::json {

// Gives the QoS its log name through `json::variant_name`; `wire` reuses the same names.
template <>
struct EnumDesc<mqtt::QoS> {
    static constexpr std::string_view name = "QoS";
    static constexpr std::array<std::string_view, 2> variants{"AtMostOnce", "AtLeastOnce"};
    static constexpr const auto& wire = variants;
};

}  // namespace vandrel::json

namespace vandrel::mqtt {

namespace {

// A response without a recorded route is published under the response base plus this nil id.
constexpr std::string_view kNilUuid = "00000000-0000-0000-0000-000000000000";

// Everything the publisher needs to know about a message's kind. The one place that looks into the
// message's variant.
struct Shape {
    const std::string* topic = nullptr;
    QoS qos = QoS::AtMostOnce;
    // Only a response has one: the id inside a `Nymea` reply record, else the paired id.
    std::optional<common::NymeaId> message_id;
};

// Telemetry and metrics go at QoS 0, events and responses at QoS 1. A response has no fixed topic
// because its route decides where it goes.
Shape shape_of(const common::OutboundMessage& message, const MqttTopics& topics) {
    using Kind = common::OutboundMessage::Kind;
    switch (message.kind()) {
        case Kind::Telemetry:
            return Shape{&topics.telemetry, QoS::AtMostOnce, std::nullopt};
        case Kind::Metric:
            return Shape{&topics.metric, QoS::AtMostOnce, std::nullopt};
        case Kind::Event:
            return Shape{&topics.event, QoS::AtLeastOnce, std::nullopt};
        case Kind::Response:
            break;
    }
    const auto& response = std::get<common::OutboundMessage::Response>(message.value);
    if (const auto* reply = std::get_if<common::outbound::NymeaResponse>(&response.payload.value)) {
        return Shape{nullptr, QoS::AtLeastOnce, reply->id};
    }
    return Shape{nullptr, QoS::AtLeastOnce, response.id};
}

// A command that was routed under an id of its own answers under that id; the cloud sees its own.
void restore_cloud_id(common::OutboundMessage& message, common::NymeaId cloud_id) {
    // Both the response's own id and the id inside a `Nymea` reply are overwritten, so the two
    // stay equal.
    auto& response = std::get<common::OutboundMessage::Response>(message.value);
    response.id = cloud_id;
    if (auto* reply = std::get_if<common::outbound::NymeaResponse>(&response.payload.value)) {
        reply->id = cloud_id;
    }
}

void log_refused(const MqttConnectorError& error, const PublishRequest& request,
                 const std::string& message_debug) {
    log::write(log::Level::Error, kOutgoingTarget,
               {{"mqtt.topic", request.topic},
                {"mqtt.qos", std::to_string(request.qos)},
                {"mqtt.msg", message_debug}},
               "Publishing msg failed: {}", error.to_string());
}

}  // namespace

std::optional<PublishRequest> prepare_publish(common::OutboundMessage message, const MqttTopics& topics,
                                              ResponseMap& routes) {
    const auto shape = shape_of(message, topics);
    // Used both as the fallback topic and in the debug log.
    const std::string nil_topic = topics.response_base + std::string(kNilUuid);
    std::string topic = shape.topic != nullptr ? *shape.topic : nil_topic;
    std::optional<std::string> correlation_data;
    if (shape.message_id) {
        // Removing the route means a second response with the same id finds none and goes to the
        // nil topic.
        if (auto route = routes.remove(*shape.message_id)) {
            topic = std::move(route->topic);
            correlation_data = std::move(route->correlation_data);
            // Only a command routed under an id of its own needs its ids written back. Otherwise
            // the ids already match.
            if (route->cloud_id != *shape.message_id) {
                restore_cloud_id(message, route->cloud_id);
            }
        }
    }

    // Serialization runs after the id restore, so the payload carries the cloud's id.
    auto payload = common::serialize_outbound_payload(message);
    if (!payload) {
        log::write(log::Level::Error, kOutgoingTarget,
                   {{"mqtt.msg", common::outbound_debug(message)},
                    {"err", MqttConnectorError::serialization(payload.error()).debug()}},
                   "Failed to serialize message payload");
        return std::nullopt;
    }

    const auto message_id = json::debug_text(shape.message_id);
    log::debug(kOutgoingTarget, "Nymea MSG ID: {}", message_id);
    // The guard skips building these entries when debug logging is off.
    if (log::enabled(log::Level::Debug, kOutgoingTarget)) {
        log::write(log::Level::Debug, kOutgoingTarget,
                   {{"mqtt.response_base", topics.response_base}, {"mqtt.topic", topic}},
                   "Publishing response base topic");
        log::write(log::Level::Debug, kOutgoingTarget,
                   {{"mqtt.topic", shape.topic != nullptr ? *shape.topic : nil_topic}},
                   "Publishing original topic for message");
        log::write(log::Level::Debug, kOutgoingTarget,
                   {{"mqtt.topic", topic},
                    {"mqtt.qos", std::string(json::variant_name(shape.qos))},
                    {"mqtt.msg_id", message_id}},
                   "Publishing mqtt message");
    }

    PublishRequest request{std::move(topic), std::move(*payload), static_cast<int>(shape.qos),
                           std::move(correlation_data)};
    // The topic is checked last because a route may have replaced it. An invalid topic is logged
    // and the message dropped.
    if (!valid_topic(request.topic)) {
        log_refused(MqttConnectorError::of(MqttConnectorError::Kind::InvalidTopic), request,
                    common::outbound_debug(message));
        return std::nullopt;
    }
    return request;
}

void OutboundBacklog::push(PublishRequest request) {
    // Drops until the handed-over bytes, the backlog and the new request fit the budget, or until
    // the backlog is empty. A request larger than the whole budget is still kept. Example: budget
    // 1000, handed 300, backlog 600, new 200 gives 1100 > 1000, so one request is dropped first.
    const auto size = publish_weight(request);
    while (!items_.empty() && counts_.handed + bytes_ + size > budget_) {
        drop_one();
    }
    bytes_ += size;
    counts_.waiting += size;
    items_.push_back(std::move(request));
}

bool OutboundBacklog::front_fits() const {
    // At most half the budget may be handed over, but when nothing is handed one request always
    // goes, so a large request cannot stall. Example: budget 1000, handed 400, front 150 gives 550
    // > 500, so it waits.
    const std::size_t handed = counts_.handed;
    return handed == 0 || handed + publish_weight(items_.front()) <= budget_ / 2;
}

void OutboundBacklog::pop_front() {
    const auto size = publish_weight(items_.front());
    bytes_ -= size;
    counts_.waiting -= size;
    items_.pop_front();
}

void OutboundBacklog::drop_one() {
    // The oldest QoS 0 request is dropped first; only when every request is QoS 1 does the oldest
    // of those go.
    auto victim = std::find_if(items_.begin(), items_.end(), [](const auto& item) { return item.qos == 0; });
    if (victim == items_.end()) {
        victim = items_.begin();
    }
    ++dropped_;
    log::write(log::Level::Warn, kOutgoingTarget,
               {{"mqtt.topic", victim->topic},
                {"mqtt.qos", std::to_string(victim->qos)},
                {"mqtt.backlog_bytes", std::to_string(bytes_)},
                {"mqtt.handed_bytes", std::to_string(counts_.handed.load())},
                {"mqtt.dropped", std::to_string(dropped_)}},
               "Outbound backlog full while the broker is unreachable; dropping the oldest message");
    const auto size = publish_weight(*victim);
    bytes_ -= size;
    counts_.waiting -= size;
    items_.erase(victim);
}

boost::asio::awaitable<void> run_mqtt_outgoing(MqttTopics topics, MqttClientHandle client,
                                               std::shared_ptr<ResponseMap> routes,
                                               async::Receiver<ConnAck> connack_channel,
                                               async::Receiver<common::OutboundMessage> publisher_channel,
                                               async::CancellationToken mqtt_stack_token,
                                               std::size_t backlog_bytes) {
    // The backlog shares the client's byte counters, so the handed-over count falls as the client
    // releases publishes.
    OutboundBacklog backlog(backlog_bytes, *client.bytes());
    for (;;) {
        // Hand the waiting messages to the client as far as its queue and the budget have room.
        while (!backlog.empty() && backlog.front_fits()) {
            auto queued = client.try_publish(backlog.front());
            // A refused request is logged and popped like a queued one, so it is never retried.
            // `Full` leaves it at the front until room is signalled.
            if (!queued) {
                log_refused(queued.error(), backlog.front(), "<queued message>");
            } else if (*queued == MqttClientHandle::Queued::Full) {
                break;
            }
            backlog.pop_front();
        }

        auto event =
            co_await async::select(async::item_from(publisher_channel), async::item_from(connack_channel),
                                   async::cancelled(mqtt_stack_token), async::notified(client.room()));
        // The indexes follow the select's argument order: 0 message, 1 CONNACK, 2 cancellation, 3
        // room.
        switch (event.index()) {
            case 0:
                if (auto request = prepare_publish(std::move(std::get<0>(event)), topics, *routes)) {
                    backlog.push(std::move(*request));
                }
                break;
            case 1: {
                const auto filter = topics.command_filter();
                log::info(kOutgoingTarget, "Subscribing to topic: {}", filter);
                SubscribeRequest subscribe{filter, 1};
                // Awaiting here holds the loop until the subscribe finishes. A failure is only
                // logged.
                auto subscribed = co_await client.subscribe(std::move(subscribe));
                if (!subscribed) {
                    log::write(log::Level::Error, kOutgoingTarget, {{"mqtt.topic", filter}},
                               "Could not subscribe to topic");
                }
                break;
            }
            case 2:
                log::info(kOutgoingTarget,
                          "Stop execution of MQTT publish requests, cancellation token received.");
                co_return;
            // Room in the client's queue needs nothing here; the next pass of the loop hands over
            // more.
            default:
                break;
        }
    }
}

}  // namespace vandrel::mqtt
