// The daemon binary from a settings file without credentials to a working cloud link, with every peer it
// meets in the field: the device-token service on a private bus, the HTTPS enrollment API, nymead and a real
// mosquitto broker over TLS whose password file holds only what the enrollment hands out. What the daemon
// does is checked where the cloud sees it, and its whole debug output is checked for the secrets it handled.

#include "cloud_client.hpp"
#include "daemon_process.hpp"
#include "enroll_peer.hpp"
#include "mosquitto_broker.hpp"
#include "nymead_peer.hpp"
#include "private_bus.hpp"
#include "sample_installation.hpp"
#include "temp_directory.hpp"
#include "token_service.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vandrel::daemon {
namespace enrolled_cloud_link_process_test {
namespace {

using namespace std::chrono_literals;
using testing::DaemonProcess;
using vandrel::testing::CloudClient;
using vandrel::testing::ReceivedMessage;

// Payload {"sub":"3f1c5e0a-8d7b-4a2e-9c1f-6b5d4e3a2f10"}.
constexpr std::string_view kTokenPayload = "eyJzdWIiOiIzZjFjNWUwYS04ZDdiLTRhMmUtOWMxZi02YjVkNGUzYTJmMTAifQ";
const std::string kToken = fmt::format("eyJhbGciOiJSUzI1NiJ9.{}.c2lnbmF0dXJl", kTokenPayload);
constexpr std::string_view kGateway = "9a0e4c7d-2b1f-4e63-8d5a-1c7b3e9f6a24";
constexpr std::string_view kUser = "gw-enrolled";
constexpr std::string_view kPassword = "Enr0lled-pw-5d81c2";

class EnrolledCloudLink : public ::testing::Test {
  public:
    void SetUp() override {
        bus.export_address();
        broker.start();
        auto loaded = vandrel::testing::SampleInstallation::load(NYMEAD_PEER_SAMPLE);
        ASSERT_TRUE(loaded) << loaded.error().to_string();
        sample = *loaded;
        vandrel::testing::serve_sample(nymead, sample);
        nymead.start();
        cloud = std::make_unique<CloudClient>(broker.port(), "cloud", cloud_password);
        ASSERT_TRUE(cloud->connect());
        ASSERT_TRUE(cloud->subscribe("device/#"));
        // The daemon trusts the enrollment API's CA and the broker's, as a system store would.
        trust = dir.write(
            "trust.pem", testing::read_file(enroll_ca.ca_certificate) + testing::read_file(broker.ca_file()));
    }

    std::vector<std::string> environment() const {
        return {"DBUS_SYSTEM_BUS_ADDRESS=" + bus.address(), "SSL_CERT_FILE=" + trust.string(),
                "VANDRELCONNECTOR_LOG=debug"};
    }

    // What the enrollment API hands out: the test broker's TLS listener and the account its password file
    // holds.
    std::string enrollment_reply() const {
        return fmt::format(
            R"({{"gateway_uuid":"{}","mqtt_broker":"mqtts://localhost:{}","port":{},"protocol_version":"5",)"
            R"("username":"{}","password":"{}","client_id":"gw-client",)"
            R"("publish_topics":["device/{}/event"],"subscribe_topics":["skarnold/{}/command/+"]}})",
            kGateway, broker.tls_port(), broker.tls_port(), kUser, kPassword, kGateway, kGateway);
    }

    // The first message the cloud received that matches, reading the daemon's output meanwhile so that it
    // never stalls on a full pipe.
    std::optional<ReceivedMessage> cloud_sees(DaemonProcess& daemon,
                                              const std::function<bool(const ReceivedMessage&)>& match) {
        std::optional<ReceivedMessage> found;
        vandrel::testing::wait_until(
            [&] {
                daemon.drain();
                for (auto& message : cloud->messages()) {
                    if (match(message)) {
                        found = message;
                        return true;
                    }
                }
                return false;
            },
            30s);
        return found;
    }

    // Hands a code challenge to the daemon's claiming interface the way a local program does.
    int claim(std::string_view challenge) const {
        return std::system(fmt::format("busctl --address={} call org.pardovella.Claiming "
                                       "/org/pardovella/Claiming org.pardovella.Claiming1 UpdateChallenge s "
                                       "{} >/dev/null",
                                       bus.address(), challenge)
                               .c_str());
    }

    // Checked at the most talkative level: the debug records were written.
    static void expect_no_secrets(const std::string& output) {
        EXPECT_NE(output.find(" DEBUG "), std::string::npos) << output;
        EXPECT_EQ(output.find(kToken), std::string::npos) << output;
        EXPECT_EQ(output.find(kTokenPayload), std::string::npos) << output;
        EXPECT_EQ(output.find(kPassword), std::string::npos) << output;
    }

    vandrel::testing::PrivateBus bus;
    testing::TempDir dir;
    vandrel::testing::TestCa enroll_ca = vandrel::testing::make_test_ca(dir.path());
    // Of this process alone, so that a cloud client of another test cannot take over this one's session.
    const std::string cloud_password = fmt::format("cloud-secret-{}", ::getpid());
    vandrel::testing::MosquittoBroker broker{vandrel::testing::BrokerOptions{
        {{std::string(kUser), std::string(kPassword)}, {"cloud", cloud_password}}, true, "localhost"}};
    vandrel::testing::NymeadPeer nymead;
    std::shared_ptr<vandrel::testing::SampleInstallation> sample;
    std::unique_ptr<CloudClient> cloud;
    std::filesystem::path trust;
};

TEST_F(EnrolledCloudLink, EnrollsConnectsWithTheWrittenCredentialsAndForwardsClaimingWithoutLeakingSecrets) {
    const std::string event_topic = fmt::format("device/{}/event", kGateway);
    auto event_with = [&](std::string_view text) {
        return [&, text = std::string(text)](const ReceivedMessage& m) {
            return m.topic == event_topic && m.payload.find(text) != std::string::npos;
        };
    };

    vandrel::testing::DeviceTokenService tokens({vandrel::testing::TokenReply::texts(kToken)});
    vandrel::testing::EnrollPeer api(enroll_ca, {{200, enrollment_reply()}});
    const auto settings = dir.write(
        "etc/Settings.toml", fmt::format("NYMEA_ADDR = \"127.0.0.1:{}\"\nPOLL_INTERVAL = 900\n"
                                         "SERIAL_NUMBER = \"SN-E2E\"\n"
                                         "HEMS_SERVER_UUID = \"2b8a8c1e-1d3f-4b6a-9e2d-7c5b4a3f2e1d\"\n"
                                         "ENROLL_API_URL = \"{}\"\n",
                                         nymead.port(), api.base_url()));
    {
        DaemonProcess daemon({"--config-path", settings.string()}, environment());
        ASSERT_TRUE(daemon.wait_for_output("Enrollment completed successfully")) << daemon.output();
        ASSERT_TRUE(daemon.wait_for_output("DBus service started successfully")) << daemon.output();
        // The credentials serve the run that fetched them: the link comes up without a restart.
        ASSERT_TRUE(daemon.wait_for_output("Subscribed to topic")) << daemon.output();

        ASSERT_EQ(claim("challenge-first-run"), 0) << daemon.output();
        auto claiming = cloud_sees(daemon, event_with("challenge-first-run"));
        ASSERT_TRUE(claiming) << daemon.output();
        EXPECT_EQ(claiming->payload, R"({"Claiming":{"code_challenge":"challenge-first-run"}})");
        EXPECT_EQ(claiming->qos, 1);

        daemon.signal(SIGTERM);
        EXPECT_EQ(daemon.wait_for_exit(), 0) << daemon.output();
        EXPECT_NE(daemon.output().find("Successfully obtained JWT token from DBus (length: " +
                                       std::to_string(kToken.size()) + ")"),
                  std::string::npos)
            << daemon.output();
        expect_no_secrets(daemon.output());
    }
    ASSERT_EQ(api.requests().size(), 1U);
    EXPECT_EQ(tokens.calls(), 1);

    // Written back for the owner alone, whole, and with nothing left beside it.
    struct stat status {};
    ASSERT_EQ(::stat(settings.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600U);
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(settings.parent_path())) {
        left.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(left, std::vector<std::string>{"Settings.toml"});
    const auto written = testing::read_file(settings);
    for (const auto& line :
         {fmt::format("GATEWAY_ID = \"{}\"", kGateway), std::string("MQTT_URL = \"mqtts://localhost\""),
          fmt::format("MQTT_PORT = {}", broker.tls_port()), fmt::format("MQTT_USERNAME = \"{}\"", kUser),
          fmt::format("MQTT_PASSWORD = \"{}\"", kPassword), std::string("SERIAL_NUMBER = \"SN-E2E\"")}) {
        EXPECT_NE(written.find(line), std::string::npos) << line << "\n" << written;
    }

    // The next run takes the credentials from the file alone and the broker lets it in with them.
    cloud->clear();
    DaemonProcess again({"--config-path", settings.string()}, environment());
    ASSERT_TRUE(again.wait_for_output("MQTT credentials present - skipping enrollment")) << again.output();
    ASSERT_TRUE(again.wait_for_output("DBus service started successfully")) << again.output();
    ASSERT_TRUE(again.wait_for_output("Subscribed to topic")) << again.output();
    // A nymea notification the daemon does not handle itself reaches the cloud as an event.
    nymead.notify("Rules.RuleAdded", {{"rule", {{"name", "after-enrollment"}}}});
    auto forwarded = cloud_sees(again, event_with("after-enrollment"));
    ASSERT_TRUE(forwarded) << again.output();
    EXPECT_TRUE(forwarded->payload.starts_with(R"({"NymeaNotification":{)")) << forwarded->payload;

    ASSERT_EQ(claim("challenge-next-run"), 0) << again.output();
    auto claiming = cloud_sees(again, event_with("challenge-next-run"));
    ASSERT_TRUE(claiming) << again.output();
    EXPECT_EQ(claiming->payload, R"({"Claiming":{"code_challenge":"challenge-next-run"}})");
    EXPECT_EQ(claiming->qos, 1);
    ASSERT_TRUE(vandrel::testing::wait_until([&] {
        again.drain();
        return sample->mqtt_connected() == true;
    })) << again.output();

    again.signal(SIGTERM);
    EXPECT_EQ(again.wait_for_exit(), 0) << again.output();
    EXPECT_NE(
        again.output().find("MQTT configuration prepared: MqttConfig { broker_address: \"localhost\", "),
        std::string::npos)
        << again.output();
    expect_no_secrets(again.output());
    EXPECT_EQ(api.requests().size(), 1U);
    EXPECT_EQ(tokens.calls(), 1);
    // Both runs logged in to the broker with the enrolled account.
    const auto log = broker.log();
    std::size_t logins = 0;
    for (auto at = log.find(fmt::format("u'{}'", kUser)); at != std::string::npos;
         at = log.find(fmt::format("u'{}'", kUser), at + 1)) {
        ++logins;
    }
    EXPECT_GE(logins, 2U) << log;
}

}  // namespace
}  // namespace enrolled_cloud_link_process_test
}  // namespace vandrel::daemon
