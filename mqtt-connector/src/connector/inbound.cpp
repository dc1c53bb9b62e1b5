/*
 * Turns a received MQTT publish into a command for the stack. convert_publish accepts only valid
 * UTF-8 topics of the form skarnold/<gateway uuid>/command/<request uuid>, builds the reply topic
 * device/<gateway>/response/<request> from them and parses the payload. accept_publish then drops
 * repeated request ids and keeps correlation data only up to kMaxCorrelationData bytes. It records
 * the reply route in the ResponseMap, giving the command the id that route returns. The two json
 * specialisations let a Command be written as debug text in the logs.
 */
#include "connector/inbound.hpp"

#include "json/debug.hpp"
#include "log/log.hpp"
#include "mqtt_log_targets.hpp"
#include "text/utf8.hpp"

#include <fmt/format.h>

#include <string_view>
#include <vector>

namespace vandrel::json {

// Lets json::debug_text render the command field of a Command through skarnold_command_debug.
template <>
struct Debug<common::SkarnoldCommand> {
    static void append(std::string& out, const common::SkarnoldCommand& v) {
        out += common::skarnold_command_debug(v);
    }
};

// These four fields, under the name "Command", are what debug() and the debug log lines show of a
// Command.
template <>
struct RecordDesc<mqtt::Command> {
    using T = mqtt::Command;
    static constexpr std::string_view name = "Command";
    static constexpr auto fields = std::make_tuple(
        field("command", &T::command), field("gateway_id", &T::gateway_id),
        field("request_id", &T::request_id), field("fallback_response_topic", &T::fallback_response_topic));
};

}  // namespace vandrel::json

namespace vandrel::mqtt {

namespace {

// Every '/' splits and empty segments are kept: "a//b/" gives "a", "", "b", "". A leading or
// trailing slash therefore changes the count and fails the four-segment check, and an empty topic
// gives one empty segment.
std::vector<std::string_view> split_topic(std::string_view topic) {
    std::vector<std::string_view> segments;
    std::size_t start = 0;
    for (;;) {
        const auto end = topic.find('/', start);
        segments.push_back(
            topic.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) {
            return segments;
        }
        start = end + 1;
    }
}

common::NymeaId random_id(std::mt19937& rng) {
    // Shifting the 32-bit draw right by one keeps every generated id below 2^31.
    return common::NymeaId{static_cast<std::uint32_t>(rng()) >> 1};
}

// The command now travels under the id of its route; a `Nymea` command's request carries it to nymead, so
// that the reply comes back under it.
void give_id(common::SkarnoldCommand& command, common::NymeaId id) {
    command.id = id;
    if (auto* request = std::get_if<common::NymeaRequest>(&command.command.value)) {
        request->id = id;
    }
}

}  // namespace

std::string debug(const Command& command) {
    return json::debug_text(command);
}

boost::system::result<Command, MqttConnectorError> convert_publish(const IncomingPublish& publish,
                                                                   std::mt19937& rng) {
    // Checked first, so every later error message formats a topic already known to be valid UTF-8.
    if (auto fault = text::first_utf8_fault(publish.topic)) {
        return MqttConnectorError::invalid_incoming_topic(
            fmt::format("Publish packet with scrambled topic name: {}", text::describe(*fault)));
    }
    const auto segments = split_topic(publish.topic);
    // "skarnold/<uuid>/command/<uuid>" passes this check. "skarnold/<uuid>/command" has three
    // segments and is refused, as is any topic whose first or third level differs.
    if (segments.size() != 4 || segments[0] != "skarnold" || segments[2] != "command") {
        return MqttConnectorError::invalid_incoming_topic(
            fmt::format("Invalid topic format: {}", publish.topic));
    }
    auto gateway = json::parse_uuid(segments[1]);
    if (!gateway) {
        return MqttConnectorError::invalid_incoming_topic(
            fmt::format("Invalid gateway ID in topic: {}", publish.topic));
    }
    auto request = json::parse_uuid(segments[3]);
    if (!request) {
        return MqttConnectorError::invalid_incoming_topic(
            fmt::format("Invalid request ID in topic: {}", publish.topic));
    }
    // Rebuilt from the parsed UUIDs, so the reply topic uses uuid_to_string's spelling, not
    // necessarily the one the client sent.
    auto fallback =
        fmt::format("device/{}/response/{}", json::uuid_to_string(*gateway), json::uuid_to_string(*request));
    auto parsed = common::parse_cloud_command(publish.payload);
    if (!parsed) {
        return MqttConnectorError::serialization(parsed.error());
    }
    return Command{common::make_skarnold_command(std::move(*parsed), rng), *gateway, *request,
                   std::move(fallback)};
}

std::optional<common::SkarnoldCommand> accept_publish(IncomingPublish publish, ResponseMap& routes,
                                                      DedupSet& dedup, std::mt19937& rng) {
    log::trace(kInboundTarget, "Convert incoming message");
    // Taken out before conversion, so the correlation data can later be moved into the route
    // instead of copied from the publish.
    auto properties = std::move(publish.properties);
    auto converted = convert_publish(publish, rng);
    if (!converted) {
        log::error(kInboundTarget, "Incoming message is not a valid type: {}", converted.error().to_string());
        return std::nullopt;
    }
    auto& command = *converted;
    const auto request_id = json::uuid_to_string(command.request_id);
    if (log::enabled(log::Level::Debug, kInboundTarget)) {
        log::write(log::Level::Debug, kInboundTarget,
                   {{"mqtt.properties", mqtt::debug(properties)},
                    {"mqtt.msg", debug(command)},
                    {"mqtt.request_id", request_id}},
                   "Incoming MQTT Nymea MSG ID: {}", json::debug_text(command.command.id));
    }

    // A request id seen before stops here, before any route is recorded, so a re-delivered command
    // is not handed on a second time.
    if (dedup.check_and_record(command.request_id)) {
        log::write(log::Level::Info, kInboundTarget, {{"mqtt.request_id", request_id}},
                   "Duplicate inbound command suppressed (idempotent re-delivery)");
        return std::nullopt;
    }

    // The reply always goes to the derived topic. A differing client response_topic is only logged
    // and is never used.
    std::string topic = command.fallback_response_topic;
    std::optional<std::string> correlation_data;
    if (properties) {
        if (properties->response_topic && *properties->response_topic != command.fallback_response_topic) {
            log::write(log::Level::Warn, kInboundTarget,
                       {{"mqtt.request_id", request_id},
                        {"mqtt.rejected_response_topic", *properties->response_topic},
                        {"mqtt.fallback_response_topic", command.fallback_response_topic}},
                       "Rejected client-supplied response_topic; using derived fallback");
        }
        if (properties->correlation_data) {
            // Oversized correlation data is dropped whole, not truncated, and the reply then
            // carries none.
            if (properties->correlation_data->size() <= kMaxCorrelationData) {
                correlation_data = std::move(properties->correlation_data);
            } else {
                log::write(
                    log::Level::Warn, kInboundTarget,
                    {{"mqtt.request_id", request_id},
                     {"mqtt.correlation_data_len", std::to_string(properties->correlation_data->size())},
                     {"mqtt.max", std::to_string(kMaxCorrelationData)}},
                    "Dropping oversized correlation_data");
            }
        }
    }

    const auto cloud_id = command.command.id;
    // The route is stored under the command's id. The generator supplies random ids for insert,
    // and the id it returns is the one the reply will come back under.
    const auto routed = routes.insert(cloud_id, std::move(topic), std::move(correlation_data),
                                      [&rng] { return random_id(rng); });
    if (routed != cloud_id) {
        log::write(log::Level::Debug, kInboundTarget, {{"mqtt.request_id", request_id}},
                   "Command id {} already in flight; its reply is routed under {}", cloud_id.value,
                   routed.value);
        give_id(command.command, routed);
    }
    if (log::enabled(log::Level::Trace, kInboundTarget)) {
        log::write(log::Level::Trace, kInboundTarget, {{"mqtt_msg", debug(command)}},
                   "Processing MQTT inbound message");
    }
    // Only the command leaves here; its reply topic and correlation data now live in the route.
    return std::move(command.command);
}

}  // namespace vandrel::mqtt
