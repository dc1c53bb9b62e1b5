// The daemon binary with a real mosquitto broker and the nymead test peer: cloud commands answered on their
// response topics, the connection state reported to nymea, broker restarts, the cloud link switched off and
// on by nymea, and stopping.

#include "cloud_client.hpp"
#include "daemon_process.hpp"
#include "mosquitto_broker.hpp"
#include "nymead_peer.hpp"
#include "sample_installation.hpp"
#include "temp_directory.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <thread>

namespace vandrel::daemon {
namespace cloud_link_process_test {
namespace {

using namespace std::chrono_literals;
using testing::DaemonProcess;
using vandrel::testing::CloudClient;
using vandrel::testing::MosquittoBroker;
using vandrel::testing::ReceivedMessage;

constexpr const char* kGateway = "3c1d2a56-7b0e-4f5a-9d31-8f2b6c4e9a10";

std::string command_topic(const std::string& request) {
    return fmt::format("skarnold/{}/command/{}", kGateway, request);
}
std::string response_topic(const std::string& request) {
    return fmt::format("device/{}/response/{}", kGateway, request);
}

using vandrel::testing::wait_until;

class CloudLink : public ::testing::Test {
  public:
    void SetUp() override {
        broker.start();
        auto loaded = vandrel::testing::SampleInstallation::load(NYMEAD_PEER_SAMPLE);
        ASSERT_TRUE(loaded) << loaded.error().to_string();
        sample = *loaded;
        vandrel::testing::serve_sample(peer, sample);
        peer.start();
        cloud = std::make_unique<CloudClient>(broker.port(), "cloud", cloud_password);
        ASSERT_TRUE(cloud->connect());
        ASSERT_TRUE(cloud->subscribe("device/#"));
    }

    std::unique_ptr<DaemonProcess> start_daemon(bool tls = false) {
        auto settings = dir.write(
            "Settings.toml",
            fmt::format(
                "NYMEA_ADDR = \"127.0.0.1:{}\"\nPOLL_INTERVAL = 900\nSERIAL_NUMBER = \"SN-1\"\n"
                "GATEWAY_ID = \"{}\"\nMQTT_URL = \"{}\"\nMQTT_PORT = {}\nMQTT_USERNAME = \"device-user\"\n"
                "MQTT_PASSWORD = \"{}\"\n",
                peer.port(), kGateway, tls ? "mqtts://localhost" : "mqtt://127.0.0.1",
                tls ? broker.tls_port() : broker.port(), device_password));
        return std::make_unique<DaemonProcess>(
            std::vector<std::string>{"--config-path", settings.string()},
            // Info, and the supervisor's own records in full: the output is read only while a test waits on
            // it.
            std::vector<std::string>{"VANDRELCONNECTOR_LOG=info,vandrel_connector::mqtt_supervisor=debug",
                                     "SSL_CERT_FILE=" + broker.ca_file()});
    }

    bool nymea_told(bool connected, std::chrono::milliseconds patience = 20s) {
        return wait_until([&] { return sample->mqtt_connected() == connected; }, patience);
    }

    // The values of every "Hems.SetMqttConnectionStatus" nymea received, in order, a heartbeat's repeat of
    // the value before it left out.
    std::vector<bool> reported() const {
        std::vector<bool> out;
        for (const auto& request : peer.requests()) {
            if (request.method() == "Hems.SetMqttConnectionStatus") {
                const bool connected = request.params()->at("connected").get<bool>();
                if (out.empty() || out.back() != connected) {
                    out.push_back(connected);
                }
            }
        }
        return out;
    }

    void set_cloud_enabled(bool enabled) {
        peer.notify("Hems.CloudConfigurationChanged", {{"cloudConfiguration",
                                                        {{"cloudConnectionEnabled", enabled},
                                                         {"energyMonitoringEnabled", true},
                                                         {"researchDataEnabled", false}}}});
    }

    // Of this process alone: a client of another test whose broker went away may retry on a port that this
    // broker has taken since, and with the same account it would take over a session here.
    const std::string device_password = fmt::format("device-secret-{}", ::getpid());
    const std::string cloud_password = fmt::format("cloud-secret-{}", ::getpid());
    MosquittoBroker broker{vandrel::testing::BrokerOptions{
        {{"device-user", device_password}, {"cloud", cloud_password}}, true, "localhost"}};
    vandrel::testing::NymeadPeer peer;
    std::shared_ptr<vandrel::testing::SampleInstallation> sample;
    std::unique_ptr<CloudClient> cloud;
    testing::TempDir dir;
};

class CloudLinkCommands : public CloudLink, public ::testing::WithParamInterface<bool> {};

TEST_P(CloudLinkCommands, EveryKindIsAnsweredOnItsResponseTopic) {
    auto daemon = start_daemon(GetParam());
    ASSERT_TRUE(nymea_told(true)) << daemon->output();
    ASSERT_TRUE(daemon->wait_for_output("Subscribed to topic")) << daemon->output();

    const std::string r1 = "11111111-0000-4000-8000-000000000001";
    const std::string r2 = "11111111-0000-4000-8000-000000000002";
    const std::string r3 = "11111111-0000-4000-8000-000000000003";
    ASSERT_TRUE(cloud->publish(command_topic(r1), R"({"Nymea":{"id":42,"method":"Energy.GetRootMeter"}})", 1,
                               {std::nullopt, std::string("corr-42")}));
    ASSERT_TRUE(cloud->publish(
        command_topic(r2),
        R"({"InvokeCommand":{"asset_id":"5324abb1-8935-59a8-82d2-02022428c439","command_id":"bb20c130-94b1-5ff4-b4e5-4db7dcd15e7d","arguments":[{"param_type_id":"bb20c130-94b1-5ff4-b4e5-4db7dcd15e7d","value":{"Boolean":true}}]}})"));
    ASSERT_TRUE(cloud->publish(
        command_topic(r3),
        R"({"UpdateSettings":{"asset_id":"c599583a-78d8-57bc-b109-f9fa25e8ead9","updates":[{"id":"22b20f54-edb8-529e-97da-b2dbaa7fc224","value":{"U64":20}}]}})"));

    auto nymea = cloud->wait_for_topic(response_topic(r1));
    ASSERT_TRUE(nymea) << daemon->output();
    EXPECT_EQ(
        nymea->payload,
        R"({"Nymea":{"id":42,"value":{"Ok":{"rootMeterThingId":"{8a4f3fed-0dc1-5b59-b8c9-bac951921eff}"}}}})");
    EXPECT_EQ(nymea->correlation_data, "corr-42");
    EXPECT_EQ(nymea->qos, 1);
    auto invoke = cloud->wait_for_topic(response_topic(r2));
    ASSERT_TRUE(invoke) << daemon->output();
    EXPECT_TRUE(invoke->payload.starts_with(R"({"InvokeCommand":{)")) << invoke->payload;
    EXPECT_EQ(invoke->property_count, 0u);
    auto settings = cloud->wait_for_topic(response_topic(r3));
    ASSERT_TRUE(settings) << daemon->output();
    EXPECT_TRUE(settings->payload.starts_with(R"({"UpdateSettings":)")) << settings->payload;

    // A nymea notification the daemon does not handle itself goes to the cloud as an event. The first
    // refresh's asset events share the topic and may still be on their way.
    peer.notify("Rules.RuleAdded", {{"rule", {{"name", "night"}}}});
    const std::string event_topic = fmt::format("device/{}/event", kGateway);
    auto event = cloud->wait_for([&event_topic](const ReceivedMessage& m) {
        return m.topic == event_topic && m.payload.find("\"night\"") != std::string::npos;
    });
    ASSERT_TRUE(event) << daemon->output();
    EXPECT_TRUE(event->payload.starts_with(R"({"NymeaNotification":{)")) << event->payload;
    EXPECT_EQ(event->qos, 1);

    daemon->signal(SIGTERM);
    EXPECT_EQ(daemon->wait_for_exit(5s), 0) << daemon->output();
    EXPECT_EQ(daemon->output().find("device-secret"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, CloudLinkCommands, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

TEST_F(CloudLink, ABrokerRestartIsRiddenOutAndReportedToNymea) {
    auto daemon = start_daemon();
    ASSERT_TRUE(nymea_told(true)) << daemon->output();
    ASSERT_TRUE(daemon->wait_for_count("Subscribed to topic", 1)) << daemon->output();
    broker.kill();
    ASSERT_TRUE(nymea_told(false)) << daemon->output();
    broker.start();
    // A slow restart on a busy machine can let the reconnect delay grow to 16 s.
    ASSERT_TRUE(nymea_told(true, 45s)) << daemon->output();
    ASSERT_TRUE(daemon->wait_for_count("Subscribed to topic", 2)) << daemon->output();
    // The reporter starts beside the link: its first report is "false" only when it reads the state before
    // the connection is made. The peer records a request only after it has applied it, so the last report
    // can lag the state that nymea_told saw.
    std::vector<bool> seen;
    wait_until(
        [&] {
            seen = reported();
            if (!seen.empty() && !seen.front()) {
                seen.erase(seen.begin());
            }
            return seen.size() >= 3;
        },
        5s);
    EXPECT_EQ(seen, (std::vector<bool>{true, false, true})) << daemon->output();

    CloudClient again(broker.port(), "cloud", cloud_password, "cloud-2");
    ASSERT_TRUE(again.connect());
    ASSERT_TRUE(again.subscribe("device/#"));
    const std::string r1 = "22222222-0000-4000-8000-000000000001";
    ASSERT_TRUE(again.publish(command_topic(r1), R"({"Nymea":{"id":5,"method":"Energy.GetRootMeter"}})"));
    EXPECT_TRUE(again.wait_for_topic(response_topic(r1))) << daemon->output();
}

TEST_F(CloudLink, NymeaSwitchesTheCloudLinkOffAndOn) {
    auto daemon = start_daemon();
    ASSERT_TRUE(nymea_told(true)) << daemon->output();
    ASSERT_TRUE(daemon->wait_for_count("Subscribed to topic", 1)) << daemon->output();
    set_cloud_enabled(false);
    ASSERT_TRUE(daemon->wait_for_output("cloud_enabled changed true\u2192false: stopping MQTT"))
        << daemon->output();
    ASSERT_TRUE(nymea_told(false)) << daemon->output();
    peer.notify("Rules.RuleAdded", {{"rule", {{"name", "while-off"}}}});
    ASSERT_TRUE(daemon->wait_for_output("Cloud is disabled; dropping outbound MQTT message"))
        << daemon->output();

    set_cloud_enabled(true);
    ASSERT_TRUE(daemon->wait_for_output("cloud_enabled changed false\u2192true: starting MQTT"))
        << daemon->output();
    ASSERT_TRUE(nymea_told(true)) << daemon->output();
    ASSERT_TRUE(daemon->wait_for_count("Subscribed to topic", 2)) << daemon->output();
    peer.notify("Rules.RuleAdded", {{"rule", {{"name", "while-on"}}}});
    auto event =
        cloud->wait_for([](const auto& m) { return m.payload.find("while-on") != std::string::npos; });
    ASSERT_TRUE(event) << daemon->output();
    for (const auto& m : cloud->messages()) {
        EXPECT_EQ(m.payload.find("while-off"), std::string::npos);
    }
}

// SIGTERM while the broker is away and the link waits to reconnect still ends the process promptly.
TEST_F(CloudLink, SigtermDuringAReconnectWaitEndsTheProcessPromptly) {
    auto daemon = start_daemon();
    ASSERT_TRUE(nymea_told(true)) << daemon->output();
    broker.kill();
    ASSERT_TRUE(daemon->wait_for_output("reconnecting automatically in 4s")) << daemon->output();
    const auto asked = std::chrono::steady_clock::now();
    daemon->signal(SIGTERM);
    EXPECT_EQ(daemon->wait_for_exit(5s), 0) << daemon->output();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 4s);
}

}  // namespace
}  // namespace cloud_link_process_test
}  // namespace vandrel::daemon
