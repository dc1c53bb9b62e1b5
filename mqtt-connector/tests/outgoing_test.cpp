/*
 * Checks how outgoing messages become MQTT publish requests and how the outbound backlog stays
 * within its byte budget. The fixture's prepare passes each message to prepare_publish with the
 * gw-1 topics and a ResponseMap that a test seeds first. A response that matches a seeded route
 * consumes that route. Log records are read back from the captured sink. The backlog tests build
 * OutboundBacklog over an OutboundBytes count and set its handed field directly, so the test fixes
 * both what waits and what the client holds.
 */
#include "connector/outgoing.hpp"
#include "log_capture.hpp"

#include <gtest/gtest.h>

namespace vandrel::mqtt {
namespace outgoing_test {
namespace {

using namespace std::chrono_literals;
using common::NymeaId;
using common::OutboundMessage;

// The record id and the paired id are both id, so either lookup rule finds a route seeded under
// it. Ok{42} appears in payloads as {"Ok":42}.
OutboundMessage nymea_reply(std::uint32_t id) {
    return OutboundMessage::response(common::ResponsePayload{common::outbound::NymeaResponse{
                                         NymeaId{id}, common::outbound::NymeaResponse::Ok{42}}},
                                     NymeaId{id});
}

class Outgoing : public vandrel::testing::LogCaptureTest {
  public:
    std::optional<PublishRequest> prepare(OutboundMessage message) {
        return prepare_publish(std::move(message), topics, routes);
    }
    MqttTopics topics = make_mqtt_topics("gw-1");
    ResponseMap routes{60s};
    // Always returns 999, so a second route under an id already in use lands on 999, which the
    // cloud-id test relies on.
    std::function<NymeaId()> another = [] { return NymeaId{999}; };
};

TEST_F(Outgoing, TopicAndQosByKind) {
    common::EventPayload claiming{common::ClaimingEvent{"abc"}};
    struct Case {
        OutboundMessage message;
        std::string topic;
        int qos;
    };
    // No route is seeded here. Telemetry and metrics go at QoS 0, events and responses at QoS 1,
    // and the unrouted response falls back to the gateway's default response topic.
    const Case cases[] = {
        {OutboundMessage{common::TelemetryPayload{std::vector<common::AssetSnapshot>{}}},
         "device/gw-1/telemetry", 0},
        {OutboundMessage{common::Metric{0.5, std::nullopt}}, "device/gw-1/metric", 0},
        {OutboundMessage::event(claiming), "device/gw-1/event", 1},
        {nymea_reply(5), "device/gw-1/response/00000000-0000-0000-0000-000000000000", 1},
    };
    for (const auto& c : cases) {
        auto request = prepare(c.message);
        ASSERT_TRUE(request);
        EXPECT_EQ(request->topic, c.topic);
        EXPECT_EQ(request->qos, c.qos);
        // Only a consumed route supplies correlation data, and no case has one.
        EXPECT_FALSE(request->correlation_data);
    }
    EXPECT_EQ(prepare(OutboundMessage{common::Metric{0.5, std::nullopt}})->payload,
              R"({"cpu_load":0.5,"cpu_temp":null})");
    EXPECT_EQ(prepare(OutboundMessage::event(claiming))->payload, R"({"Claiming":{"code_challenge":"abc"}})");
}

// The records of a publish name its QoS and its message id in their debug forms.
TEST_F(Outgoing, TheRecordsNameQosAndMessageId) {
    struct Case {
        OutboundMessage message;
        std::string qos;
        std::string message_id;
    };
    const Case cases[] = {
        {OutboundMessage{common::Metric{0.5, std::nullopt}}, "AtMostOnce", "None"},
        {OutboundMessage::event(common::EventPayload{common::ClaimingEvent{"abc"}}), "AtLeastOnce", "None"},
        {nymea_reply(5), "AtLeastOnce", "Some(NymeaId(5))"},
    };
    for (const auto& c : cases) {
        // Clears the captured records, so each case's lookups see only its own publish.
        restart_log();
        ASSERT_TRUE(prepare(c.message));
        EXPECT_TRUE(sink->contains("Nymea MSG ID: " + c.message_id)) << c.message_id;
        EXPECT_EQ(sink->field("Publishing mqtt message", "mqtt.qos"), c.qos);
        EXPECT_EQ(sink->field("Publishing mqtt message", "mqtt.msg_id"), c.message_id);
    }
}

TEST_F(Outgoing, AResponseTakesItsRouteOnce) {
    routes.insert(NymeaId{7}, "device/gw-1/response/r1", std::string("corr"), another);
    auto first = prepare(nymea_reply(7));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->topic, "device/gw-1/response/r1");
    EXPECT_EQ(first->correlation_data, "corr");
    EXPECT_EQ(first->payload, R"({"Nymea":{"id":7,"value":{"Ok":42}}})");
    // The first reply removed route 7, so the same reply now falls back to the default response
    // topic with no correlation data.
    auto second = prepare(nymea_reply(7));
    EXPECT_EQ(second->topic, "device/gw-1/response/00000000-0000-0000-0000-000000000000");
    EXPECT_FALSE(second->correlation_data);
}

// The `Nymea` reply record's own id picks the route; the other payloads go by the paired id.
TEST_F(Outgoing, TheRouteIsLookedUpByTheRightId) {
    routes.insert(NymeaId{3}, "by-record", std::nullopt, another);
    routes.insert(NymeaId{4}, "by-pair", std::nullopt, another);
    auto reply = OutboundMessage::response(common::ResponsePayload{common::outbound::NymeaResponse{
                                               NymeaId{3}, common::outbound::NymeaResponse::Ok{1}}},
                                           NymeaId{4});
    // Record id 3 wins over pair id 4, and this consumes route 3. That leaves route 4 for the
    // settings reply, which has no record id of its own.
    EXPECT_EQ(prepare(reply)->topic, "by-record");
    auto settings =
        OutboundMessage::response(common::ResponsePayload{common::UpdateSettingsResponse{}}, NymeaId{4});
    EXPECT_EQ(prepare(settings)->topic, "by-pair");
}

// A command routed under an id of its own answers the cloud with the cloud's id.
TEST_F(Outgoing, TheCloudSeesItsOwnIdInTheReply) {
    routes.insert(NymeaId{7}, "first", std::nullopt, another);
    // Id 7 is taken, so this route goes under the fixture's id 999, and second.value is 999.
    const auto second = routes.insert(NymeaId{7}, "second", std::nullopt, another);
    auto reply = prepare(nymea_reply(second.value));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->topic, "second");
    // The reply was addressed by 999, but the payload carries 7, the cloud id that the route
    // keeps.
    EXPECT_EQ(reply->payload, R"({"Nymea":{"id":7,"value":{"Ok":42}}})");
    // An error under 7 itself takes the first route, which the 999 reply left in place.
    auto error = prepare(OutboundMessage::nymea_error(NymeaId{7}, "boom"));
    EXPECT_EQ(error->topic, "first");
    EXPECT_EQ(error->payload, R"({"Nymea":{"id":7,"value":{"Err":"boom"}}})");
}

TEST_F(Outgoing, AWildcardInTheGatewayIdRefusesThePublish) {
    // The '+' puts a wildcard into every gateway topic, so prepare_publish logs the failure and
    // returns no request.
    topics = make_mqtt_topics("gw/+");
    EXPECT_FALSE(prepare(OutboundMessage{common::Metric{0.5, std::nullopt}}));
    EXPECT_TRUE(sink->contains("Publishing msg failed: Invalid topic"));
    // In MQTT, '#' is valid only as a whole last level, so one inside a level makes the filter
    // invalid.
    EXPECT_FALSE(valid_filter("skarnold/gw#/command/+"));
    EXPECT_TRUE(valid_filter(make_mqtt_topics("gw-1").command_filter()));
}

// The backlog weighs each message as payload plus topic bytes, so request("event-1", 1, 200)
// weighs 207.
PublishRequest request(std::string topic, int qos, std::size_t size) {
    return PublishRequest{std::move(topic), std::string(size, 'x'), qos, std::nullopt};
}

TEST_F(Outgoing, AFullBacklogDropsTheOldestTelemetryFirst) {
    OutboundBytes counts;
    OutboundBacklog backlog(1000, counts);
    backlog.push(request("event-1", 1, 200));
    backlog.push(request("tele-1", 0, 200));
    backlog.push(request("event-2", 1, 200));
    backlog.push(request("tele-2", 0, 200));
    // 207+206+207+206 = 826 fits within the budget of 1000.
    EXPECT_EQ(backlog.dropped(), 0u);
    // 826+207 = 1033 is over budget, so tele-1 is dropped (827). Then event-4 drops tele-2, and
    // event-5, with no telemetry left, drops event-1.
    backlog.push(request("event-3", 1, 200));
    backlog.push(request("event-4", 1, 200));
    backlog.push(request("event-5", 1, 200));
    std::vector<std::string> kept;
    while (!backlog.empty()) {
        kept.push_back(backlog.front().topic);
        backlog.pop_front();
    }
    // Both telemetry messages went first, then the oldest event.
    EXPECT_EQ(kept, (std::vector<std::string>{"event-2", "event-3", "event-4", "event-5"}));
    // Popping releases each message's bytes from both the backlog and the shared waiting count.
    EXPECT_EQ(backlog.bytes(), 0u);
    EXPECT_EQ(counts.waiting, 0u);
    EXPECT_EQ(
        sink->count("Outbound backlog full while the broker is unreachable; dropping the oldest message"),
        3u);
}

// What the client holds (queued, unwritten, unacknowledged) takes its share of the budget: the drops come
// from the backlog, and the client is handed no more than half the budget.
TEST_F(Outgoing, WhatTheClientHoldsCountsAgainstTheBudget) {
    OutboundBytes counts;
    counts.handed = 500;
    OutboundBacklog backlog(1000, counts);
    backlog.push(request("tele-1", 0, 200));
    backlog.push(request("event-1", 1, 200));
    EXPECT_EQ(backlog.dropped(), 0u);
    // 500 handed plus 206 + 207 waiting.
    EXPECT_EQ(counts.total(), 913u);
    // 913+207 = 1120 is over 1000, and tele-1 is the only telemetry, so it goes. That leaves 414
    // waiting and 914 in all.
    backlog.push(request("event-2", 1, 200));
    EXPECT_EQ(backlog.dropped(), 1u);
    EXPECT_EQ(backlog.front().topic, "event-1");
    // Topic bytes count too.
    EXPECT_EQ(counts.waiting, 414u);
    EXPECT_LE(counts.total(), 1000u);
    // The client holds half the budget: the backlog keeps its messages.
    EXPECT_FALSE(backlog.front_fits());
    counts.handed = 250;
    EXPECT_TRUE(backlog.front_fits());
    // A message over half the budget goes only to a client that holds nothing.
    backlog.push(request("event-big", 1, 700));
    EXPECT_EQ(backlog.size(), 1u);
    EXPECT_EQ(backlog.front().topic, "event-big");
    EXPECT_FALSE(backlog.front_fits());
    counts.handed = 0;
    EXPECT_TRUE(backlog.front_fits());
    // A client that holds the whole budget leaves room only for the newest message.
    counts.handed = 1000;
    // 1000+709+107 is over budget, so event-big is dropped. event-3 stays even though 1107 is
    // still over, because it is the newest message.
    backlog.push(request("event-3", 1, 100));
    EXPECT_EQ(backlog.size(), 1u);
    EXPECT_EQ(backlog.front().topic, "event-3");
    EXPECT_EQ(
        sink->count("Outbound backlog full while the broker is unreachable; dropping the oldest message"),
        4u);
}

}  // namespace
}  // namespace outgoing_test
}  // namespace vandrel::mqtt
