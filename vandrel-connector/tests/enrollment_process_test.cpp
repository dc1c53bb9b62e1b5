// The daemon binary without credentials against the test peers: it takes its token from the device-token
// service on a private bus, enrolls with the HTTPS enrollment peer, writes the credentials into its settings
// file, and its next start runs with them. A stop request during either call ends the process promptly, but
// for an enrollment request the cloud already has: its reply is still taken and written.

#include "daemon_process.hpp"
#include "enroll_peer.hpp"
#include "eventually.hpp"
#include "private_bus.hpp"
#include "temp_directory.hpp"
#include "token_service.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <ostream>
#include <string>

namespace vandrel::daemon {
namespace enrollment_process_test {
namespace {

using namespace std::chrono_literals;
using testing::DaemonProcess;
using testing::eventually;
using testing::kPatience;
using vandrel::testing::EnrollAnswer;
using vandrel::testing::EnrollPeer;
using vandrel::testing::TokenReply;

// Payload {"sub":"3f1c5e0a-8d7b-4a2e-9c1f-6b5d4e3a2f10"}.
constexpr std::string_view kToken =
    "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiIzZjFjNWUwYS04ZDdiLTRhMmUtOWMxZi02YjVkNGUzYTJmMTAifQ.c2lnbmF0dXJl";

class EnrollingDaemon : public ::testing::Test {
  public:
    void SetUp() override {
        bus.export_address();
        ca = vandrel::testing::make_test_ca(dir.path());
    }

    std::filesystem::path settings_for(const EnrollPeer& peer) const {
        return dir.write("Settings.toml",
                         "NYMEA_ADDR = \"127.0.0.1:1\"\n"
                         "SERIAL_NUMBER = \"SN-ENROLL\"\n"
                         "HEMS_SERVER_UUID = \"2b8a8c1e-1d3f-4b6a-9e2d-7c5b4a3f2e1d\"\n"
                         "ENROLL_API_URL = \"" +
                             peer.base_url() + "\"\n");
    }

    std::vector<std::string> environment() const {
        return {"DBUS_SYSTEM_BUS_ADDRESS=" + bus.address(), "SSL_CERT_FILE=" + ca.ca_certificate.string(),
                "VANDRELCONNECTOR_LOG=debug"};
    }

    vandrel::testing::PrivateBus bus;
    testing::TempDir dir;
    vandrel::testing::TestCa ca;
};

TEST_F(EnrollingDaemon, EnrollsWritesTheCredentialsAndTheNextStartRunsWithThem) {
    vandrel::testing::DeviceTokenService service({TokenReply::texts(std::string(kToken))});
    EnrollPeer peer(ca, {{200, vandrel::testing::enroll_success_body("enrolled-pass")}});
    const auto settings = settings_for(peer);
    {
        DaemonProcess daemon({"--config-path", settings.string()}, environment());
        ASSERT_TRUE(daemon.wait_for_output("Enrollment completed successfully")) << daemon.output();
        ASSERT_TRUE(daemon.wait_for_output("All tasks spawned successfully")) << daemon.output();
        ASSERT_TRUE(daemon.wait_for_output("DBus service started successfully")) << daemon.output();
        // The claiming interface of the running daemon answers.
        const auto reply = std::system(("busctl --address=" + bus.address() +
                                        " call org.pardovella.Claiming /org/pardovella/Claiming "
                                        "org.pardovella.Claiming1 UpdateChallenge s challenge-1 >/dev/null")
                                           .c_str());
        EXPECT_EQ(reply, 0);
        ASSERT_TRUE(daemon.wait_for_output("Code challenge updated to: challenge-1")) << daemon.output();
        daemon.signal(SIGTERM);
        EXPECT_EQ(daemon.wait_for_exit(), 0) << daemon.output();
        EXPECT_EQ(daemon.output().find(kToken), std::string::npos) << daemon.output();
        EXPECT_EQ(daemon.output().find("enrolled-pass"), std::string::npos) << daemon.output();
        EXPECT_NE(daemon.output().find("Successfully obtained JWT token from DBus (length: " +
                                       std::to_string(kToken.size()) + ")"),
                  std::string::npos);
    }

    auto requests = peer.requests();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests.front().body, R"({"hems_server_uuid":"2b8a8c1e-1d3f-4b6a-9e2d-7c5b4a3f2e1d"})");

    struct stat status {};
    ASSERT_EQ(::stat(settings.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600U);
    const auto written = testing::read_file(settings);
    for (std::string_view line :
         {"GATEWAY_ID = \"6f1c2a4e-9d3b-4c5a-8e7f-0a1b2c3d4e5f\"",
          "MQTT_URL = \"mqtts://broker.example.net\"", "MQTT_PORT = 8883", "MQTT_USERNAME = \"gw-user\"",
          "MQTT_PASSWORD = \"enrolled-pass\"", "SERIAL_NUMBER = \"SN-ENROLL\""}) {
        EXPECT_NE(written.find(line), std::string::npos) << line << "\n" << written;
    }

    // The next start finds the credentials, does not enroll again and gets past the settings check.
    DaemonProcess again({"--config-path", settings.string()}, environment());
    ASSERT_TRUE(again.wait_for_output("MQTT credentials present - skipping enrollment")) << again.output();
    ASSERT_TRUE(again.wait_for_output("All tasks spawned successfully")) << again.output();
    EXPECT_NE(again.output().find(
                  "MQTT configuration prepared: MqttConfig { broker_address: \"broker.example.net\", "
                  "broker_port: 8883, gateway_id: \"6f1c2a4e-9d3b-4c5a-8e7f-0a1b2c3d4e5f\""),
              std::string::npos)
        << again.output();
    again.signal(SIGTERM);
    EXPECT_EQ(again.wait_for_exit(), 0) << again.output();
    EXPECT_EQ(peer.requests().size(), 1U);
}

// A stop request ends the enrollment call at once while the request has not left. Once the cloud has it, it
// may have issued credentials that it will not hand out again (a second enrollment gets no password): the
// reply is taken within a grace inside the service's stop time-out (15 s), written, and then the daemon ends.
struct StopCase {
    const char* name;
    EnrollAnswer answer;
    // Stop once the peer has the whole request, else once it has accepted the connection.
    bool after_request;
    bool enrolled;
    std::chrono::seconds stop_limit;
};

void PrintTo(const StopCase& c, std::ostream* os) {
    *os << c.name;
}

class StoppedEnrollment : public EnrollingDaemon, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StoppedEnrollment, EndsWithStatusZeroAndKeepsWhatTheCloudIssued) {
    const auto& c = GetParam();
    vandrel::testing::DeviceTokenService service({TokenReply::texts(std::string(kToken))});
    EnrollPeer peer(ca, {c.answer});
    const auto settings = settings_for(peer);
    DaemonProcess daemon({"--config-path", settings.string()}, environment());
    ASSERT_TRUE(eventually(
        [&] { return c.after_request ? !peer.requests().empty() : peer.connections() > 0; }, kPatience))
        << daemon.output();
    const auto stopped = std::chrono::steady_clock::now();
    daemon.signal(SIGTERM);
    if (c.answer.held) {
        // The reply comes only after the daemon has taken the stop request in.
        EXPECT_TRUE(daemon.wait_for_output(
            "Stop requested after the enrollment request was sent; waiting up to 10.0s for the reply"));
        peer.release();
    }
    EXPECT_EQ(daemon.wait_for_exit(c.stop_limit), 0) << daemon.output();
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, c.stop_limit);
    EXPECT_NE(daemon.output().find("Shutdown finished!"), std::string::npos) << daemon.output();

    const auto written = testing::read_file(settings);
    if (c.enrolled) {
        EXPECT_NE(written.find("MQTT_PASSWORD = \"issued-once\""), std::string::npos) << written;
        EXPECT_NE(daemon.output().find("Enrollment completed successfully"), std::string::npos)
            << daemon.output();
    } else {
        EXPECT_EQ(written.find("MQTT_PASSWORD"), std::string::npos) << written;
        EXPECT_TRUE(peer.requests().empty());
        EXPECT_NE(daemon.output().find(
                      "Enrollment API call failed: API error: HTTP request failed: request cancelled"),
                  std::string::npos)
            << daemon.output();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StoppedEnrollment,
    ::testing::Values(
        StopCase{"ReplyHeldAfterTheRequestArrived",
                 EnrollAnswer::held_until_released(200, vandrel::testing::enroll_success_body("issued-once")),
                 true, true, 15s},
        // The peer accepts the connection and never starts TLS: nothing has left.
        StopCase{"BeforeTheRequestLeft", EnrollAnswer{0, {}, {}, {}, EnrollAnswer::Silence::BeforeTls}, false,
                 false, 3s}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EnrollingDaemon, SigtermDuringAnUnansweredTokenCallEndsTheProcessPromptly) {
    vandrel::testing::DeviceTokenService service({{TokenReply::Kind::Never, "", ""}});
    EnrollPeer peer(ca, {{200, vandrel::testing::enroll_success_body()}});
    DaemonProcess daemon({"--config-path", settings_for(peer).string()}, environment());
    ASSERT_TRUE(eventually([&] { return service.calls() > 0; }, kPatience)) << daemon.output();
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait_for_exit(5s), 0) << daemon.output();
    EXPECT_TRUE(peer.requests().empty());
}

}  // namespace
}  // namespace enrollment_process_test
}  // namespace vandrel::daemon
