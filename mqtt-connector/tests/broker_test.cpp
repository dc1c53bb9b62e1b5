#include "broker_test_support.hpp"
#include "connector/eventloop.hpp"
#include "mqtt_relay.hpp"
#include "scoped_variable.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

namespace vandrel::mqtt::testing {
namespace broker_test {
namespace {

using common::NymeaId;
using common::OutboundMessage;

constexpr const char* kReq1 = "11111111-2222-3333-4444-555555555555";
constexpr const char* kReq2 = "22222222-2222-3333-4444-555555555555";
const std::string kNymea7 = R"({"Nymea":{"id":7,"method":"JSONRPC.Version"}})";

OutboundMessage reply(std::uint32_t id, int value) {
    return OutboundMessage::response(common::ResponsePayload{common::outbound::NymeaResponse{
                                         NymeaId{id}, common::outbound::NymeaResponse::Ok{value}}},
                                     NymeaId{id});
}

class Broker : public BrokerStack {};

// The fields of an MQTT 5 CONNECT packet that the daemon chooses.
struct ConnectPacket {
    int version = 0;
    std::uint8_t flags = 0;
    std::uint16_t keep_alive = 0;
    // Identifier and value of each property (all of the integer kinds).
    std::vector<std::pair<int, std::uint32_t>> properties;
    std::string client_id;
    std::optional<std::string> user;
    std::optional<std::string> password;
};

// Reads the packet a connection opens with; none when it is not a whole and well-formed CONNECT.
std::optional<ConnectPacket> read_connect(std::string_view bytes) {
    std::size_t at = 0;
    const auto byte = [&]() -> std::optional<std::uint32_t> {
        return at < bytes.size() ? std::optional<std::uint32_t>(static_cast<std::uint8_t>(bytes[at++]))
                                 : std::nullopt;
    };
    const auto number = [&](int size) -> std::optional<std::uint32_t> {
        std::uint32_t value = 0;
        for (int i = 0; i < size; ++i) {
            auto b = byte();
            if (!b) {
                return std::nullopt;
            }
            value = value << 8 | *b;
        }
        return value;
    };
    const auto varint = [&]() -> std::optional<std::uint32_t> {
        std::uint32_t value = 0;
        for (int shift = 0; shift < 28; shift += 7) {
            auto b = byte();
            if (!b) {
                return std::nullopt;
            }
            value |= (*b & 0x7f) << shift;
            if ((*b & 0x80) == 0) {
                return value;
            }
        }
        return std::nullopt;
    };
    const auto text = [&]() -> std::optional<std::string> {
        auto size = number(2);
        if (!size || at + *size > bytes.size()) {
            return std::nullopt;
        }
        std::string out(bytes.substr(at, *size));
        at += *size;
        return out;
    };
    if (byte() != 0x10u) {
        return std::nullopt;
    }
    auto remaining = varint();
    if (!remaining || at + *remaining > bytes.size()) {
        return std::nullopt;
    }
    // What follows the first packet is not read.
    bytes = bytes.substr(0, at + *remaining);
    if (text() != "MQTT") {
        return std::nullopt;
    }
    ConnectPacket packet;
    auto version = byte();
    auto flags = byte();
    auto keep_alive = number(2);
    auto properties_size = varint();
    if (!version || !flags || !keep_alive || !properties_size) {
        return std::nullopt;
    }
    packet.version = static_cast<int>(*version);
    packet.flags = static_cast<std::uint8_t>(*flags);
    packet.keep_alive = static_cast<std::uint16_t>(*keep_alive);
    const auto properties_end = at + *properties_size;
    while (at < properties_end) {
        auto id = byte();
        // Session Expiry Interval and Maximum Packet Size are four bytes, Receive Maximum and Topic Alias
        // Maximum two, the request flags one.
        const int size = id == 0x11u || id == 0x27u   ? 4
                         : id == 0x21u || id == 0x22u ? 2
                         : id == 0x17u || id == 0x19u ? 1
                                                      : 0;
        auto value = size > 0 ? number(size) : std::nullopt;
        if (!value) {
            return std::nullopt;
        }
        packet.properties.emplace_back(static_cast<int>(*id), *value);
    }
    auto client_id = text();
    if (!client_id) {
        return std::nullopt;
    }
    packet.client_id = *client_id;
    if ((packet.flags & 0x80) != 0) {
        packet.user = text();
    }
    if ((packet.flags & 0x40) != 0) {
        packet.password = text();
    }
    if (at != bytes.size()) {
        return std::nullopt;
    }
    return packet;
}

// The CONNECT on the wire: Clean Start 0 so that the broker keeps the session's subscription, the keep-alive,
// client id, user name and password, no will. The client library adds one property of its own, Receive
// Maximum at the protocol's default 65535, and forces Clean Start 1 on a connection without a client id (the
// broker then assigns one).
TEST_F(Broker, TheConnectPacketOnTheWire) {
    struct Case {
        std::string client_id;
        std::uint8_t flags;
    };
    const Case cases[] = {{"device-client", 0xc0}, {"", 0xc2}};
    for (const auto& c : cases) {
        vandrel::testing::MqttRelay relay(broker.port());
        auto cfg = config(relay.port());
        cfg.client_id = c.client_id;
        async::CancellationToken stack;
        auto started = start_mqtt_stack_tasks(cfg, options, stack, pool.get_executor());
        ASSERT_TRUE(started);
        EXPECT_TRUE(connected(*started)) << c.client_id;
        stack.cancel();
        EXPECT_TRUE(connected(*started, false));

        const auto sent = relay.client_bytes();
        ASSERT_FALSE(sent.empty());
        auto connect = read_connect(sent.front());
        ASSERT_TRUE(connect) << c.client_id;
        EXPECT_EQ(connect->version, 5);
        EXPECT_EQ(connect->flags, c.flags) << c.client_id;
        EXPECT_EQ(connect->keep_alive, 30);
        EXPECT_EQ(connect->client_id, c.client_id);
        EXPECT_EQ(connect->user, "device-user");
        EXPECT_EQ(connect->password, "device-secret");
        EXPECT_EQ(connect->properties, (std::vector<std::pair<int, std::uint32_t>>{{0x21, 65535}}));
    }
}

// The most a stack held of its outbound messages, looked at every millisecond until stopped.
class HighWater {
  public:
    explicit HighWater(const OutboundBytes& bytes)
        : thread_([this, &bytes] {
              while (!stopped_) {
                  most_ = std::max(most_.load(), bytes.total());
                  std::this_thread::sleep_for(1ms);
              }
          }) {}
    ~HighWater() { stop(); }

    std::size_t stop() {
        stopped_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        return most_;
    }

  private:
    std::atomic<bool> stopped_{false};
    std::atomic<std::size_t> most_{0};
    std::thread thread_;
};

TEST_F(Broker, EveryKindOnItsTopicAndQosAndTheResponseWithItsCorrelationData) {
    auto ends = start(config(broker.port()));
    auto cloud = this->cloud(broker.port());
    ASSERT_TRUE(connected(ends));
    ASSERT_TRUE(wait_until([&] { return sink->contains("Subscribed to topic"); }));

    ASSERT_TRUE(cloud->publish(command_topic(kReq1), kNymea7, 1, {std::nullopt, std::string("corr-1")}));
    auto command = next_command(ends);
    ASSERT_TRUE(command);
    EXPECT_EQ(command->id, NymeaId{7});

    (void)ends.publisher_channel.send(
        OutboundMessage{common::TelemetryPayload{std::vector<common::AssetSnapshot>{}}});
    (void)ends.publisher_channel.send(OutboundMessage{common::Metric{0.25, 41.5}});
    (void)ends.publisher_channel.send(
        OutboundMessage::event(common::EventPayload{common::ClaimingEvent{"chal"}}));
    (void)ends.publisher_channel.send(reply(7, 1));
    // The route is used once: a second reply goes to the nil topic.
    (void)ends.publisher_channel.send(reply(7, 2));

    auto response = cloud->wait_for_topic(response_topic(kReq1));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->qos, 1);
    EXPECT_FALSE(response->retain);
    EXPECT_EQ(response->payload, R"({"Nymea":{"id":7,"value":{"Ok":1}}})");
    EXPECT_EQ(response->property_count, 1u);
    EXPECT_EQ(response->correlation_data, "corr-1");

    auto nil = cloud->wait_for_topic(
        "device/3c1d2a56-7b0e-4f5a-9d31-8f2b6c4e9a10/response/00000000-0000-0000-0000-000000000000");
    ASSERT_TRUE(nil);
    EXPECT_EQ(nil->property_count, 0u);
    EXPECT_EQ(nil->payload, R"({"Nymea":{"id":7,"value":{"Ok":2}}})");

    const std::tuple<std::string, int, std::string> expected[] = {
        {"device/3c1d2a56-7b0e-4f5a-9d31-8f2b6c4e9a10/telemetry", 0, R"({"MultiAssetSnapshot":[]})"},
        {"device/3c1d2a56-7b0e-4f5a-9d31-8f2b6c4e9a10/metric", 0, R"({"cpu_load":0.25,"cpu_temp":41.5})"},
        {"device/3c1d2a56-7b0e-4f5a-9d31-8f2b6c4e9a10/event", 1, R"({"Claiming":{"code_challenge":"chal"}})"},
    };
    for (const auto& [topic, qos, payload] : expected) {
        auto message = cloud->wait_for_topic(topic);
        ASSERT_TRUE(message) << topic;
        EXPECT_EQ(message->qos, qos) << topic;
        EXPECT_EQ(message->payload, payload);
        EXPECT_EQ(message->property_count, 0u);
    }
    // The daemon's own client id was used, and the command filter subscribed at QoS 1.
    const auto log = broker.log();
    EXPECT_NE(log.find("New client connected from 127.0.0.1"), std::string::npos) << log;
    EXPECT_NE(log.find("as device-client"), std::string::npos) << log;
    EXPECT_NE(log.find("/command/+ (QoS 1)"), std::string::npos) << log;
}

// Two commands with the same id in flight: each answer reaches its own command's topic with its own
// correlation data, and carries the cloud's id.
TEST_F(Broker, TwoCommandsWithOneIdAreAnsweredOnTheirOwnTopics) {
    auto ends = start(config(broker.port()));
    auto cloud = this->cloud(broker.port());
    ASSERT_TRUE(connected(ends));
    ASSERT_TRUE(wait_until([&] { return sink->contains("Subscribed to topic"); }));
    ASSERT_TRUE(cloud->publish(command_topic(kReq1), kNymea7, 1, {std::nullopt, std::string("c1")}));
    ASSERT_TRUE(cloud->publish(command_topic(kReq2), kNymea7, 1, {std::nullopt, std::string("c2")}));
    auto first = next_command(ends);
    auto second = next_command(ends);
    ASSERT_TRUE(first && second);
    ASSERT_NE(first->id, second->id);
    // nymea answers the second first.
    (void)ends.publisher_channel.send(reply(second->id.value, 2));
    (void)ends.publisher_channel.send(reply(first->id.value, 1));
    auto answer1 = cloud->wait_for_topic(response_topic(kReq1));
    auto answer2 = cloud->wait_for_topic(response_topic(kReq2));
    ASSERT_TRUE(answer1 && answer2);
    EXPECT_EQ(answer1->correlation_data, "c1");
    EXPECT_EQ(answer1->payload, R"({"Nymea":{"id":7,"value":{"Ok":1}}})");
    EXPECT_EQ(answer2->correlation_data, "c2");
    EXPECT_EQ(answer2->payload, R"({"Nymea":{"id":7,"value":{"Ok":2}}})");
}

TEST_F(Broker, ARestartedBrokerIsReconnectedAndResubscribed) {
    auto ends = start(config(broker.port()));
    ASSERT_TRUE(connected(ends));
    ASSERT_TRUE(wait_until([&] { return sink->count("Subscribed to topic") == 1; }));
    broker.kill();
    ASSERT_TRUE(connected(ends, false));
    // Messages sent during the outage are delivered once the broker is back.
    for (int i = 0; i < 30; ++i) {
        (void)ends.publisher_channel.send(
            OutboundMessage::event(common::EventPayload{common::ClaimingEvent{std::to_string(i)}}));
    }
    broker.start();
    ASSERT_TRUE(connected(ends));
    ASSERT_TRUE(wait_until([&] {
        return sink->count("Subscribing to topic: skarnold/3c1d2a56-7b0e-4f5a-9d31-8f2b6c4e9a10/command/+") ==
               2;
    }));
    ASSERT_TRUE(wait_until([&] { return sink->count("Subscribed to topic") == 2; }));
    EXPECT_GE(count_prefix("MQTT connection failed, reconnecting automatically in "), 1u);

    auto cloud = this->cloud(broker.port());
    ASSERT_TRUE(cloud->publish(command_topic(kReq1), kNymea7));
    EXPECT_TRUE(next_command(ends));
    (void)ends.publisher_channel.send(
        OutboundMessage::event(common::EventPayload{common::ClaimingEvent{"after"}}));
    EXPECT_TRUE(cloud->wait_for([](const auto& m) { return m.payload.find("after") != std::string::npos; }));
}

TEST_F(Broker, AnOversizedCommandBreaksTheConnectionWhichComesBack) {
    auto ends = start(config(broker.port()));
    auto cloud = this->cloud(broker.port());
    ASSERT_TRUE(connected(ends));
    ASSERT_TRUE(wait_until([&] { return sink->contains("Subscribed to topic"); }));
    const std::string big =
        R"({"Nymea":{"id":8,"method":"x","params":{"p":")" + std::string(11000, 'a') + "\"}}}";
    ASSERT_TRUE(cloud->publish(command_topic(kReq1), big));
    ASSERT_TRUE(wait_until([&] {
        return count_prefix(
                   "MQTT connection failed, reconnecting automatically in 50ms: incoming packet of ") == 1;
    }));
    ASSERT_TRUE(wait_until([&] { return sink->count("Subscribed to topic") == 2; }));
    EXPECT_FALSE(ends.inbound_command_channel.try_receive());
    ASSERT_TRUE(cloud->publish(command_topic(kReq2), kNymea7));
    auto command = next_command(ends);
    ASSERT_TRUE(command);
    EXPECT_EQ(command->id, NymeaId{7});
}

TEST_F(Broker, AWrongPasswordIsRetriedWithAGrowingDelayAndNeverLogged) {
    auto ends = start(config(broker.port(), "wrong-password"));
    ASSERT_TRUE(wait_until([&] { return count_prefix("MQTT connection failed") >= 5; }));
    std::vector<std::string> delays;
    for (const auto& m : sink->messages()) {
        if (m.starts_with("MQTT connection failed, reconnecting automatically in ")) {
            EXPECT_NE(m.find("connection refused: NotAuthorized"), std::string::npos) << m;
            delays.push_back(m.substr(54, m.find(':') - 54));
        }
    }
    ASSERT_GE(delays.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(delays.begin(), delays.begin() + 5),
              (std::vector<std::string>{"50ms", "100ms", "200ms", "200ms", "200ms"}));
    EXPECT_FALSE(ends.mqtt_status_watch.borrow());
    EXPECT_FALSE(
        sink->contains("Subscribing to topic: skarnold/3c1d2a56-7b0e-4f5a-9d31-8f2b6c4e9a10/command/+"));
    stop_stack();
    for (const auto& line : sink->lines()) {
        EXPECT_EQ(line.message.find("wrong-password"), std::string::npos) << line.message;
        for (const auto& [name, value] : line.fields) {
            EXPECT_EQ(value.find("wrong-password"), std::string::npos) << name;
        }
    }
}

TEST_F(Broker, CancellingTheStackReportsDisconnectedAndEndsEveryTask) {
    auto ends = start(config(broker.port()));
    ASSERT_TRUE(connected(ends));
    stop_stack();
    EXPECT_FALSE(ends.mqtt_status_watch.borrow());
    EXPECT_TRUE(wait_until([&] {
        return sink->count("Stop execution of MQTT publish requests, cancellation token received.") == 3;
    }));
}

// Nothing else happens on the link and the broker stops answering: the keep-alive ping still goes out a
// keep-alive after the last packet, and the connection is given up a keep-alive after that unanswered ping.
TEST_F(Broker, AnIdleLinkIsPingedAndASilentBrokerIsLeft) {
    auto cfg = config(broker.port());
    cfg.keep_alive = kMinKeepAliveSecs;
    const std::chrono::seconds keep_alive(cfg.keep_alive);
    auto ends = start(cfg);
    ASSERT_TRUE(connected(ends));
    ASSERT_TRUE(wait_until([&] { return sink->contains("Subscribed to topic"); }));
    broker.pause();
    // The library's clock counts whole seconds: each step may come up to a second late.
    EXPECT_TRUE(connected(ends, false, 2 * keep_alive + 4s));
    EXPECT_EQ(sink->count("Sending 'PingReq' packet"), 1u);
    EXPECT_EQ(sink->count("Pong"), 0u);
    broker.resume();
    EXPECT_TRUE(connected(ends));
}

TEST_F(Broker, AFullBacklogKeepsTheNewestMessages) {
    options.backlog_bytes = 2000;
    auto ends = start(config(broker.port()));
    ASSERT_TRUE(connected(ends));
    broker.kill();
    ASSERT_TRUE(connected(ends, false));
    // The client's queue takes the first 25; the backlog behind it keeps only what fits its budget.
    for (int i = 0; i < 200; ++i) {
        (void)ends.publisher_channel.send(
            OutboundMessage::event(common::EventPayload{common::ClaimingEvent{fmt::format("n{:03}", i)}}));
    }
    ASSERT_TRUE(wait_until([&] {
        return count_prefix(
                   "Outbound backlog full while the broker is unreachable; dropping the oldest message") > 0;
    }));
    broker.start();
    auto cloud = this->cloud(broker.port());
    ASSERT_TRUE(connected(ends));
    EXPECT_TRUE(cloud->wait_for([](const auto& m) { return m.payload.find("n199") != std::string::npos; }));
    auto got = cloud->messages();
    EXPECT_LT(got.size(), 200u);
}

// A broker that keeps the connection but reads and acknowledges nothing: what the client was handed and
// holds counts against the budget, so the backlog drops (with its WARN) instead of the client growing without
// bound; once the broker runs again the link works and the newest messages arrive.
TEST_F(Broker, AStalledBrokerKeepsWhatTheStackHoldsWithinTheBudget) {
    options.backlog_bytes = 64 * 1024;
    auto ends = start(config(broker.port()));
    auto cloud = this->cloud(broker.port());
    ASSERT_TRUE(connected(ends));
    ASSERT_TRUE(wait_until([&] { return sink->contains("Subscribed to topic"); }));
    HighWater most(*ends.outbound);

    broker.pause();
    const std::string padding(1000, 'p');
    // One at a time, each taken by the publisher before the next, so that nothing waits only because the
    // messages came in a burst.
    for (int i = 0; i < 200; ++i) {
        (void)ends.publisher_channel.send(OutboundMessage::event(
            common::EventPayload{common::ClaimingEvent{fmt::format("n{:03}{}", i, padding)}}));
        ASSERT_TRUE(wait_until([&] { return sink->count("Publishing mqtt message") == std::size_t(i) + 1; }));
    }
    ASSERT_TRUE(wait_until([&] {
        return count_prefix(
                   "Outbound backlog full while the broker is unreachable; dropping the oldest message") > 0;
    }));
    broker.resume();
    const auto newest = [](int i) {
        return [i](const auto& m) { return m.payload.find(fmt::format("n{:03}p", i)) != std::string::npos; };
    };
    // The newest waited in the backlog; the oldest were held by the client and sent before the stall ended.
    EXPECT_TRUE(cloud->wait_for(newest(199)));
    EXPECT_TRUE(cloud->wait_for(newest(185)));
    EXPECT_TRUE(cloud->wait_for(newest(0)));
    ASSERT_TRUE(cloud->publish(command_topic(kReq1), kNymea7));
    EXPECT_TRUE(next_command(ends));
    EXPECT_TRUE(wait_until([&] { return ends.outbound->total() == 0; })) << ends.outbound->total();
    const auto highest = most.stop();
    EXPECT_LE(highest, options.backlog_bytes);
    EXPECT_GT(highest, options.backlog_bytes / 2);
    EXPECT_LT(cloud->messages().size(), 200u);
    EXPECT_TRUE(ends.mqtt_status_watch.borrow());
}

class BrokerTls : public BrokerStack {
  public:
    BrokerTls()
        : BrokerStack(vandrel::testing::BrokerOptions{
              {{"device-user", "device-secret"}, {"cloud", "cloud-secret"}}, true, "localhost"}) {}
};

TEST_F(BrokerTls, TheTestCaIsTrustedAndACommandComesThrough) {
    auto cfg = config(broker.tls_port());
    cfg.broker_address = "localhost";
    cfg.use_tls = true;
    const vandrel::testing::ScopedVariable file("SSL_CERT_FILE", broker.ca_file());
    const vandrel::testing::ScopedVariable dir("SSL_CERT_DIR", broker.dir());
    auto ends = start(cfg);
    ASSERT_TRUE(connected(ends));
    auto cloud = this->cloud(broker.port());
    ASSERT_TRUE(wait_until([&] { return sink->contains("Subscribed to topic"); }));
    ASSERT_TRUE(cloud->publish(command_topic(kReq1), kNymea7));
    EXPECT_TRUE(next_command(ends));
    (void)ends.publisher_channel.send(reply(7, 3));
    EXPECT_TRUE(cloud->wait_for_topic(response_topic(kReq1)));
}

// A certificate of the bundle that does not parse is skipped; the others are still trusted.
TEST_F(BrokerTls, ABundleWithABrokenCertificateStillTrustsTheRest) {
    std::ifstream in(broker.ca_file());
    const std::string ca((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string not_base64 =
        "-----BEGIN CERTIFICATE-----\nnot base64 at all!\n-----END CERTIFICATE-----\n";
    // Good base64, but the DER ends inside its first element.
    const std::string not_a_certificate =
        "-----BEGIN CERTIFICATE-----\nMIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEA\n-----END "
        "CERTIFICATE-----\n";
    // No END line: the block ends where the next one begins.
    const std::string cut_short = ca.substr(0, ca.size() / 2) + "\n";
    const std::string begin_cut_short = "-----BEGIN CERTIF\n";
    const std::pair<std::string, std::string> bundles[] = {
        {"not base64, before the CA", not_base64 + ca},
        {"not a certificate, after the CA", ca + not_a_certificate},
        {"both", not_a_certificate + ca + not_base64},
        {"cut short, before the CA", cut_short + ca},
        {"BEGIN line cut short, before the CA, and cut short after it", begin_cut_short + ca + cut_short},
    };
    auto cfg = config(broker.tls_port());
    cfg.broker_address = "localhost";
    cfg.use_tls = true;
    for (const auto& [name, text] : bundles) {
        const auto path = broker.dir() + "/bundle.pem";
        std::ofstream(path, std::ios::trunc) << text;
        options.trust = TrustStore{path, std::nullopt};
        async::CancellationToken stack;
        auto started = start_mqtt_stack_tasks(cfg, options, stack, pool.get_executor());
        ASSERT_TRUE(started) << name;
        EXPECT_TRUE(connected(*started, true, 10s)) << name;
        stack.cancel();
        EXPECT_TRUE(connected(*started, false)) << name;
    }
    EXPECT_EQ(count_prefix("1 of 2 certificates in "), 3u);
    EXPECT_EQ(count_prefix("2 of 3 certificates in "), 2u);

    // Only what does not parse: nothing is trusted.
    std::ofstream(broker.dir() + "/bundle.pem", std::ios::trunc) << not_base64 << not_a_certificate;
    const auto established = sink->count("Connection established.");
    const auto failed = count_prefix("MQTT connection failed");
    auto ends = start(cfg);
    EXPECT_TRUE(wait_until([&] { return count_prefix("MQTT connection failed") >= failed + 2; }));
    EXPECT_EQ(sink->count("Connection established."), established);
    EXPECT_FALSE(ends.mqtt_status_watch.borrow());
}

TEST_F(BrokerTls, AServerCertificateForAnotherNameIsRefused) {
    auto cfg = config(broker.tls_port());
    cfg.use_tls = true;  // 127.0.0.1: the certificate names only localhost
    options.trust = TrustStore{broker.ca_file(), std::nullopt};
    auto ends = start(cfg);
    ASSERT_TRUE(wait_until([&] { return count_prefix("MQTT connection failed") >= 2; }));
    EXPECT_FALSE(ends.mqtt_status_watch.borrow());
    EXPECT_FALSE(sink->contains("Connection established."));
}

TEST_F(BrokerTls, UnreadableTrustAnchorsStopTheStart) {
    auto cfg = config(broker.tls_port());
    cfg.use_tls = true;
    const vandrel::testing::ScopedVariable file("SSL_CERT_FILE", broker.dir() + "/missing.pem");
    auto started = start_mqtt_stack_tasks(cfg, options, token, pool.get_executor());
    ASSERT_FALSE(started);
    EXPECT_TRUE(started.error().to_string().starts_with("could not load platform certs:"))
        << started.error().to_string();
    EXPECT_FALSE(sink->contains("Start eventloop task"));
}

}  // namespace
}  // namespace broker_test
}  // namespace vandrel::mqtt::testing
