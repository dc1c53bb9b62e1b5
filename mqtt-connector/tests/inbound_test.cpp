/*
 * Tests the inbound path from an incoming publish to a command. accept_publish checks the topic,
 * reads the payload, suppresses repeated request ids and records a response route.
 * convert_publish, called on its own, returns either the command with its fallback response topic
 * or an error. The Inbound fixture owns the route map, dedup set and seeded generator that
 * accept_publish shares across calls, and reads error lines and structured log fields from the
 * capture. The cases cover id handling, topic faults and their log text, UUID forms, payload
 * rejection, duplicates, response topic and correlation data limits, debug forms, and id
 * collisions.
 */
#include "connector/inbound.hpp"
#include "log_capture.hpp"

#include <gtest/gtest.h>

namespace vandrel::mqtt {
namespace inbound_test {
namespace {

using namespace std::chrono_literals;
using common::NymeaId;

// Fixed UUIDs let each test build topics and expected response topics exactly.
constexpr const char* kGw = "3c1d2a56-7b0e-4f5a-9d31-8f2b6c4e9a10";
constexpr const char* kReq = "11111111-2222-3333-4444-555555555555";
// kNymea7 carries id 7, which an accepted Nymea command keeps; kSettings is another kind, which
// gets a generated id instead.
const std::string kNymea7 = R"({"Nymea":{"id":7,"method":"JSONRPC.Version"}})";
const std::string kSettings =
    R"({"UpdateSettings":{"asset_id":"6f1c2a9e-8d3b-5e47-a1f0-2b9c4d7e3a58","updates":[]}})";

std::string command_topic(const std::string& gw = kGw, const std::string& req = kReq) {
    return "skarnold/" + gw + "/command/" + req;
}

// Every test publish uses qos 1; properties are absent by default, which the debug test shows as
// None.
IncomingPublish publish(std::string topic, std::string payload, std::optional<PublishProperties> props = {}) {
    IncomingPublish p;
    p.topic = std::move(topic);
    p.payload = std::move(payload);
    p.qos = 1;
    p.properties = std::move(props);
    return p;
}

class Inbound : public vandrel::testing::LogCaptureTest {
  public:
    // Passing the fixture's own routes, dedup and rng keeps their state across calls within one
    // test, which the duplicate and same-id tests rely on.
    std::optional<common::SkarnoldCommand> accept(IncomingPublish p) {
        return accept_publish(std::move(p), routes, dedup, rng);
    }
    // Only error-level lines are collected, so warnings and info lines never disturb the equality
    // checks.
    std::vector<std::string> errors() const {
        std::vector<std::string> out;
        for (const auto& line : sink->lines()) {
            if (line.level == log::Level::Error) {
                out.push_back(line.message);
            }
        }
        return out;
    }
    std::optional<std::string> field(const std::string& message, const std::string& name) const {
        return sink->field(message, name);
    }

    ResponseMap routes{60s};
    DedupSet dedup{60s};
    // A fixed seed makes the generated ids repeat from run to run.
    std::mt19937 rng{12345};
};

TEST_F(Inbound, ANymeaCommandKeepsItsIdAndGetsItsRoute) {
    auto command = accept(publish(command_topic(), kNymea7));
    ASSERT_TRUE(command);
    EXPECT_EQ(command->id, NymeaId{7});
    EXPECT_EQ(command->command.kind(), common::CloudCommand::Kind::Nymea);
    // remove takes the route out and returns it; with no properties on the publish, no correlation
    // data is stored.
    auto route = routes.remove(NymeaId{7});
    ASSERT_TRUE(route);
    EXPECT_EQ(route->topic, std::string("device/") + kGw + "/response/" + kReq);
    EXPECT_FALSE(route->correlation_data);
    EXPECT_EQ(field("Incoming MQTT Nymea MSG ID: NymeaId(7)", "mqtt.request_id"), kReq);
}

TEST_F(Inbound, OtherKindsGetRandomIdsBelowTwoToTheThirtyOne) {
    for (int i = 0; i < 50; ++i) {
        // Each pass formats i in hex as the first group of the request id, for example i = 10
        // gives 0000000a-2222-..., so dedup never suppresses a pass.
        auto req = fmt::format("{:08x}-2222-3333-4444-555555555555", i);
        auto command = accept(publish(command_topic(kGw, req), kSettings));
        ASSERT_TRUE(command);
        // The bound is 2^31 and is strict.
        EXPECT_LT(command->id.value, 2147483648u);
        // Removing each route keeps the map from growing across the 50 passes.
        EXPECT_TRUE(routes.remove(command->id));
    }
}

struct TopicCase {
    std::string topic;
    std::string text;
};

TEST_F(Inbound, TopicChecksAndTheirTexts) {
    const std::string gw = kGw;
    const std::string req = kReq;
    // Each topic breaks one rule: segment count, an empty or extra segment, a wrong or wrongly
    // cased literal, or a bad gateway or request id. The text is the error prefix, and the topic
    // itself is appended after it.
    const TopicCase cases[] = {
        {command_topic() + "/extra", "Invalid topic format: "},
        {command_topic() + "/", "Invalid topic format: "},
        {"skarnold/" + gw + "/command", "Invalid topic format: "},
        {"skarnold/" + gw + "/commands/" + req, "Invalid topic format: "},
        {"Skarnold/" + gw + "/command/" + req, "Invalid topic format: "},
        {"skarnold/" + gw + "/command/", "Invalid request ID in topic: "},
        {"skarnold//command/" + req, "Invalid gateway ID in topic: "},
        {"skarnold/not-a-uuid/command/" + req, "Invalid gateway ID in topic: "},
        {"skarnold/" + gw + "/command/" + req + "0", "Invalid request ID in topic: "},
    };
    for (const auto& c : cases) {
        // Clearing the capture means errors() holds only this case's line.
        restart_log();
        EXPECT_FALSE(accept(publish(c.topic, kNymea7))) << c.topic;
        // The logged line is "Incoming message is not a valid type: " followed by the error's
        // display text.
        EXPECT_EQ(errors(),
                  std::vector<std::string>{
                      "Incoming message is not a valid type: invalid incoming topic: " + c.text + c.topic})
            << c.topic;
    }
    // E0 and F0 never go on with 80, so those bytes are a fault of one byte, even at the end of the topic.
    const std::pair<std::string, std::string> scrambled_cases[] = {
        {"skarnold/\xff/command/x", "invalid utf-8 sequence of 1 bytes from index 9"},
        {"skarnold/\xe0\x80/command/x", "invalid utf-8 sequence of 1 bytes from index 9"},
        {"skarnold/x/command/\xf0\x80", "invalid utf-8 sequence of 1 bytes from index 19"},
        {"skarnold/x/command/\xf0\x9f\x94", "incomplete utf-8 byte sequence from index 19"},
    };
    // Byte indexes count from the start of the topic: "skarnold/" is 9 bytes and
    // "skarnold/x/command/" is 19, so the faults are reported from index 9 or 19.
    for (const auto& [topic, fault] : scrambled_cases) {
        auto scrambled = convert_publish(publish(topic, kNymea7), rng);
        ASSERT_FALSE(scrambled) << topic;
        EXPECT_EQ(scrambled.error().to_string(),
                  "invalid incoming topic: Publish packet with scrambled topic name: " + fault);
    }
    // None of the rejected topics left a route behind.
    EXPECT_EQ(routes.size(), 0u);
}

TEST_F(Inbound, EveryUuidFormIsTakenAndTheRouteUsesTheLowerCaseForm) {
    const std::string forms[] = {
        "3C1D2A56-7B0E-4F5A-9D31-8F2B6C4E9A10",
        "{3c1d2a56-7b0e-4f5a-9d31-8f2b6c4e9a10}",
        "urn:uuid:3c1d2a56-7b0e-4f5a-9d31-8f2b6c4e9a10",
        "3c1d2a567b0e4f5a9d318f2b6c4e9a10",
    };
    for (const auto& form : forms) {
        // The same form serves as both gateway and request id; the route topic uses the lower-case
        // hyphenated form of each, so the expected topic ends in kGw twice.
        auto converted = convert_publish(publish(command_topic(form, form), kNymea7), rng);
        ASSERT_TRUE(converted) << form;
        EXPECT_EQ(converted->fallback_response_topic, std::string("device/") + kGw + "/response/" + kGw);
    }
}

// A payload that does not read leaves no trace, so a corrected re-send under the same request id is handled.
TEST_F(Inbound, ABadPayloadIsRejectedAndItsRequestIdStaysFree) {
    // The three payloads are an empty object, text that is not JSON, and a Nymea request with a
    // negative id.
    for (const std::string payload : {"{}", "not json", R"({"Nymea":{"id":-1,"method":"x"}})"}) {
        EXPECT_FALSE(accept(publish(command_topic(), payload)));
    }
    auto logged = errors();
    ASSERT_EQ(logged.size(), 3u);
    for (const auto& line : logged) {
        EXPECT_TRUE(line.starts_with(
            "Incoming message is not a valid type: serialization error: JSON serialization error: "))
            << line;
    }
    EXPECT_TRUE(accept(publish(command_topic(), kNymea7)));
}

TEST_F(Inbound, ARepeatedRequestIdIsSuppressed) {
    EXPECT_TRUE(accept(publish(command_topic(), kNymea7)));
    // The second publish reuses the topic and therefore the request id, so it is dropped and the
    // suppression is logged with that id.
    EXPECT_FALSE(accept(publish(command_topic(), kNymea7)));
    EXPECT_EQ(field("Duplicate inbound command suppressed (idempotent re-delivery)", "mqtt.request_id"),
              kReq);
}

TEST_F(Inbound, ResponseTopicAndCorrelationDataOfTheCommand) {
    // An empty text stands for the derived topic itself.
    const std::string derived;
    struct Case {
        std::optional<std::string> response_topic;
        std::string correlation;
        bool warns_topic;
        bool keeps_correlation;
    };
    // A 256-byte correlation is kept and a 257-byte one is dropped. A response topic other than
    // the derived one is refused with a warning, and an absent topic falls back to the derived one
    // without a warning.
    const Case cases[] = {
        {derived, std::string(256, 'x'), false, true},
        {std::string("elsewhere/topic"), std::string(257, 'y'), true, false},
        {std::nullopt, "\x01\x02", false, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        restart_log();
        // Each case gets its own request id so dedup does not suppress the later cases.
        auto req = fmt::format("{:08x}-2222-3333-4444-555555555555", n++);
        PublishProperties props;
        props.response_topic = c.response_topic;
        // The empty marker is replaced with this request's own derived topic, so a client that
        // supplies the right topic draws no warning.
        if (c.response_topic && c.response_topic->empty()) {
            props.response_topic = std::string("device/") + kGw + "/response/" + req;
        }
        props.correlation_data = c.correlation;
        auto command = accept(publish(command_topic(kGw, req), kNymea7, props));
        ASSERT_TRUE(command);
        auto route = routes.remove(command->id);
        ASSERT_TRUE(route);
        EXPECT_EQ(route->topic, std::string("device/") + kGw + "/response/" + req);
        EXPECT_EQ(sink->contains("Rejected client-supplied response_topic; using derived fallback"),
                  c.warns_topic);
        if (c.keeps_correlation) {
            EXPECT_EQ(route->correlation_data, c.correlation);
        } else {
            EXPECT_FALSE(route->correlation_data);
            // The dropped length is logged as a field, here the text "257".
            EXPECT_EQ(field("Dropping oversized correlation_data", "mqtt.correlation_data_len"), "257");
        }
    }
}

// The debug forms of the incoming properties and of the command, as the log readers parse them.
TEST_F(Inbound, TheDebugFormsOfPropertiesAndCommand) {
    PublishProperties full;
    full.payload_format_indicator = 1;
    full.message_expiry_interval = 60;
    full.topic_alias = 3;
    full.response_topic = std::string("device/") + kGw + "/response/" + kReq;
    full.correlation_data = std::string("c\"d\x01");
    full.subscription_identifiers = {4, 70000};
    full.user_properties = {{"k", "v"}, {"q\"", ""}};
    full.content_type = "application/json";
    PublishProperties bare;
    struct Case {
        std::optional<PublishProperties> properties;
        std::string form;
    };
    const Case cases[] = {
        {std::nullopt, "None"},
        {bare,
         "Some(PublishProperties { payload_format_indicator: None, message_expiry_interval: None, "
         "topic_alias: None, "
         "response_topic: None, correlation_data: None, user_properties: [], subscription_identifiers: [], "
         "content_type: None })"},
        {full,
         std::string(
             "Some(PublishProperties { payload_format_indicator: Some(1), message_expiry_interval: Some(60), "
             "topic_alias: Some(3), response_topic: Some(\"device/") +
             kGw + "/response/" + kReq +
             "\"), correlation_data: Some(\"c\\\"d\\u{1}\"), user_properties: [(\"k\", \"v\"), (\"q\\\"\", "
             "\"\")], "
             "subscription_identifiers: [4, 70000], content_type: Some(\"application/json\") })"},
    };
    int n = 0;
    for (const auto& c : cases) {
        restart_log();
        auto req = fmt::format("{:08x}-2222-3333-4444-555555555555", n++);
        ASSERT_TRUE(accept(publish(command_topic(kGw, req), kNymea7, c.properties)));
        EXPECT_EQ(field("Incoming MQTT Nymea MSG ID: NymeaId(7)", "mqtt.properties"), c.form);
        // mqtt::debug must give the same form as the logged field.
        EXPECT_EQ(mqtt::debug(c.properties), c.form);
        // Freeing the route under id 7 lets the next case's command keep id 7 instead of being
        // moved to a new id.
        EXPECT_TRUE(routes.remove(NymeaId{7}));
    }
    // The last case uses n = 2, so its request id 00000002-... appears in the form; restart_log
    // left only that case's lines.
    const auto command_form =
        std::string(
            "Command { command: SkarnoldCommand { id: NymeaId(7), command: Nymea(NymeaRequest { id: "
            "NymeaId(7), "
            "method: \"JSONRPC.Version\", params: None }) }, gateway_id: ") +
        kGw + ", request_id: 00000002-2222-3333-4444-555555555555, fallback_response_topic: \"device/" + kGw +
        "/response/00000002-2222-3333-4444-555555555555\" }";
    EXPECT_EQ(field("Incoming MQTT Nymea MSG ID: NymeaId(7)", "mqtt.msg"), command_form);
    // The same command form is also logged under a different field name on another line.
    EXPECT_EQ(sink->field("Processing MQTT inbound message", "mqtt_msg"), command_form);
}

// Two `Nymea` commands with the same id in flight: the second travels to nymead under a free id of its own,
// so the replies cannot meet on one route.
TEST_F(Inbound, TwoNymeaCommandsWithOneIdTravelUnderDifferentIds) {
    auto first = accept(publish(command_topic(kGw, kReq), kNymea7));
    auto second = accept(publish(command_topic(kGw, "22222222-2222-3333-4444-555555555555"), kNymea7));
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->id, NymeaId{7});
    // The second command gets an id of its own, and the request inside it is rewritten to match,
    // while the route records the cloud's id 7 against the new id.
    EXPECT_NE(second->id, NymeaId{7});
    EXPECT_EQ(std::get<common::NymeaRequest>(second->command.value).id, second->id);
    auto route = routes.remove(second->id);
    ASSERT_TRUE(route);
    EXPECT_EQ(route->cloud_id, NymeaId{7});
    EXPECT_EQ(route->topic, std::string("device/") + kGw + "/response/22222222-2222-3333-4444-555555555555");
}

}  // namespace
}  // namespace inbound_test
}  // namespace vandrel::mqtt
