// The daemon binary stopped by SIGTERM in each state it can be found in with nymead and the broker: whatever
// it waits for, the service manager's stop ends it within 3 s with status 0. The one wait allowed longer is
// the reply to an enrollment request the cloud already has (enrollment_process_test.cpp). (Initialisation
// back-off and the two enrollment calls are stopped in process_test.cpp and enrollment_process_test.cpp.)

#include "daemon_process.hpp"
#include "enroll_peer.hpp"
#include "mosquitto_broker.hpp"
#include "nymead_peer.hpp"
#include "private_bus.hpp"
#include "sample_installation.hpp"
#include "temp_directory.hpp"
#include "token_service.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

namespace vandrel::daemon {
namespace sigterm_process_test {
namespace {

using namespace std::chrono_literals;
using testing::DaemonProcess;
using vandrel::testing::Reply;

constexpr auto kStopLimit = 3s;

struct World {
    vandrel::testing::MosquittoBroker broker;
    vandrel::testing::NymeadPeer peer;
    std::shared_ptr<vandrel::testing::SampleInstallation> sample;
    testing::TempDir dir;
    std::uint16_t nymea_port = 0;
    std::uint16_t mqtt_port = 0;
    std::string mqtt_password = "device-secret";
    // Replaces the settings' poll interval (a TOML value).
    std::string poll_interval = "900";
    // With an enrollment API the settings hold no MQTT credentials: the daemon enrolls first.
    std::optional<vandrel::testing::PrivateBus> bus;
    std::optional<vandrel::testing::TestCa> ca;
    std::unique_ptr<vandrel::testing::DeviceTokenService> token_service;
    std::unique_ptr<vandrel::testing::EnrollPeer> enroll;

    // The token service answers with `token`; the enrollment API accepts the connection and never starts TLS.
    void enroll_with(vandrel::testing::TokenReply token) {
        bus.emplace();
        bus->export_address();
        ca = vandrel::testing::make_test_ca(dir.path());
        token_service = std::make_unique<vandrel::testing::DeviceTokenService>(
            std::vector<vandrel::testing::TokenReply>{std::move(token)});
        enroll = std::make_unique<vandrel::testing::EnrollPeer>(
            *ca, std::vector<vandrel::testing::EnrollAnswer>{
                     {0, {}, {}, {}, vandrel::testing::EnrollAnswer::Silence::BeforeTls}});
    }

    std::string settings() const {
        auto text =
            fmt::format("NYMEA_ADDR = \"127.0.0.1:{}\"\nPOLL_INTERVAL = {}\nSERIAL_NUMBER = \"SN-STOP\"\n",
                        nymea_port, poll_interval);
        if (enroll) {
            return text + fmt::format(
                              "HEMS_SERVER_UUID = \"2b8a8c1e-1d3f-4b6a-9e2d-7c5b4a3f2e1d\"\n"
                              "ENROLL_API_URL = \"{}\"\n",
                              enroll->base_url());
        }
        return text + fmt::format(
                          "GATEWAY_ID = \"5d0c1b2a-3e4f-4a5b-8c6d-7e8f9a0b1c2d\"\n"
                          "MQTT_URL = \"mqtt://127.0.0.1\"\nMQTT_PORT = {}\nMQTT_USERNAME = \"device-user\"\n"
                          "MQTT_PASSWORD = \"{}\"\n",
                          mqtt_port, mqtt_password);
    }

    std::vector<std::string> environment() const {
        if (!bus) {
            return {};
        }
        return {"DBUS_SYSTEM_BUS_ADDRESS=" + bus->address(), "SSL_CERT_FILE=" + ca->ca_certificate.string()};
    }
};

// A token whose subject is a device UUID.
constexpr std::string_view kToken =
    "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiIzZjFjNWUwYS04ZDdiLTRhMmUtOWMxZi02YjVkNGUzYTJmMTAifQ.c2lnbmF0dXJl";

struct StopCase {
    const char* name;
    // Puts the world into shape before the daemon starts.
    std::function<void(World&)> arrange;
    // True once the daemon is in the state to be stopped in.
    std::function<bool(World&, DaemonProcess&)> reached;
};

void PrintTo(const StopCase& c, std::ostream* os) {
    *os << c.name;
}

bool output_shows(DaemonProcess& daemon, const char* text) {
    return daemon.wait_for_output(text);
}

const StopCase kCases[] = {
    // A settings value that cannot be used: initialisation fails and waits before it tries again.
    {"InitialisationBackOff", [](World& w) { w.poll_interval = "\"often\""; },
     [](World&, DaemonProcess& d) { return output_shows(d, "Retrying in"); }},
    {"TokenCallUnanswered",
     [](World& w) {
         w.enroll_with({vandrel::testing::TokenReply::Kind::Never, "", ""});
     },
     [](World& w, DaemonProcess&) {
         return vandrel::testing::wait_until([&] { return w.token_service->calls() > 0; },
                                             testing::kPatience);
     }},
    {"EnrollmentConnecting",
     [](World& w) { w.enroll_with(vandrel::testing::TokenReply::texts(std::string(kToken))); },
     [](World& w, DaemonProcess&) {
         return vandrel::testing::wait_until([&] { return w.enroll->connections() > 0; }, testing::kPatience);
     }},
    {"NymeadRefusing", [](World& w) { w.nymea_port = vandrel::testing::free_port(); },
     [](World&, DaemonProcess& d) { return output_shows(d, "Next connection attempt"); }},
    // nymead accepts the connection and never answers the handshake.
    {"HandshakeUnanswered", [](World& w) { w.peer.stall(true); },
     [](World& w, DaemonProcess& d) {
         return w.peer.wait_for_connections(1, testing::kPatience) &&
                output_shows(d, "method: \"JSONRPC.Hello\"");
     }},
    {"RefreshInFlight", [](World& w) { w.peer.on("Integrations.GetThings", {Reply::never()}); },
     [](World& w, DaemonProcess&) {
         return w.peer.wait_for_method("Integrations.GetThings", 0, testing::kPatience).has_value();
     }},
    {"BrokerRefusing", [](World& w) { w.mqtt_password = "not-the-password"; },
     [](World&, DaemonProcess& d) { return output_shows(d, "connection refused"); }},
    // Nothing listens on the broker's port: the link waits between attempts.
    {"ReconnectWait", [](World& w) { w.mqtt_port = vandrel::testing::free_port(); },
     [](World&, DaemonProcess& d) { return output_shows(d, "reconnecting automatically in"); }},
    {"LinkUp", [](World&) {},
     [](World& w, DaemonProcess&) {
         return vandrel::testing::wait_until([&] { return w.sample->mqtt_connected() == true; },
                                             testing::kPatience);
     }},
};

class SigtermInEveryState : public ::testing::TestWithParam<StopCase> {};

TEST_P(SigtermInEveryState, EndsTheProcessWithinThreeSecondsWithStatusZero) {
    World w;
    w.broker.start();
    auto loaded = vandrel::testing::SampleInstallation::load(NYMEAD_PEER_SAMPLE);
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    w.sample = *loaded;
    vandrel::testing::serve_sample(w.peer, w.sample);
    w.peer.start();
    w.nymea_port = w.peer.port();
    w.mqtt_port = w.broker.port();
    GetParam().arrange(w);

    auto settings = w.dir.write("Settings.toml", w.settings());
    DaemonProcess daemon({"--config-path", settings.string()}, w.environment());
    ASSERT_TRUE(GetParam().reached(w, daemon)) << daemon.output();

    const auto asked = testing::Clock::now();
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait_for_exit(kStopLimit), 0) << daemon.output();
    EXPECT_LT(testing::Clock::now() - asked, kStopLimit) << daemon.output();
    EXPECT_NE(daemon.output().find("Shutdown finished!"), std::string::npos) << daemon.output();
}

INSTANTIATE_TEST_SUITE_P(States, SigtermInEveryState, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sigterm_process_test
}  // namespace vandrel::daemon
