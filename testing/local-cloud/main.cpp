// local-cloud: the maker's side of a local run, on loopback. It starts a mosquitto broker with a TLS listener
// (throw-away CA), a private system bus with the device-token service, and the HTTPS enrollment API scripted
// to hand out the broker's address and a device account; then it watches the broker as the cloud does,
// printing one line per message under "device/#", and sends a cloud command every interval. What the daemon
// needs to reach these peers goes into DIR/cloud.env once all are up. SIGINT or SIGTERM stops everything it
// started.

#include "cloud_client.hpp"
#include "enroll_peer.hpp"
#include "mosquitto_broker.hpp"
#include "private_bus.hpp"
#include "test_ca.hpp"
#include "token_service.hpp"

#include <fmt/format.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vandrel::testing::ReceivedMessage;

constexpr std::string_view kUsage =
    "usage: local-cloud --dir DIR [--command-interval SECONDS]\n"
    "  --dir               where the peers keep their files and cloud.env is written\n"
    "  --command-interval  seconds between two cloud commands (default 30)\n";

constexpr std::string_view kGateway = "6f1c2a4e-9d3b-4c5a-8e7f-0a1b2c3d4e5f";
constexpr std::string_view kDeviceUser = "gateway-device";
constexpr std::string_view kDevicePassword = "local-device-password";
constexpr std::string_view kCloudUser = "cloud";
constexpr std::string_view kCloudPassword = "local-cloud-password";
// A device token whose subject is the device's UUID; nothing checks its signature here.
constexpr std::string_view kDeviceToken =
    "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiIzZjFjNWUwYS04ZDdiLTRhMmUtOWMxZi02YjVkNGUzYTJmMTAifQ.c2lnbmF0dXJl";

std::atomic<bool> g_stop{false};
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void on_stop_signal(int) {
    g_stop = true;
}

void catch_stop_signal(int number) {
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    ::sigaction(number, &action, nullptr);
}

std::mutex g_print_mutex;

void print_line(const std::string& line) {
    std::lock_guard lock(g_print_mutex);
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// The message's kind: the first key of a JSON object payload, else the topic's last level.
std::string kind_of(const ReceivedMessage& m) {
    if (m.payload.starts_with("{\"")) {
        const auto end = m.payload.find('"', 2);
        if (end != std::string::npos) {
            return m.payload.substr(2, end - 2);
        }
    }
    const auto slash = m.topic.rfind('/');
    return slash == std::string::npos ? m.topic : m.topic.substr(slash + 1);
}

std::string short_payload(const std::string& payload) {
    constexpr std::size_t kLimit = 110;
    return payload.size() <= kLimit ? payload : payload.substr(0, kLimit) + "...";
}

std::string enroll_body(std::uint16_t tls_port) {
    return fmt::format(
        R"({{"gateway_uuid":"{}","mqtt_broker":"mqtts://localhost","port":{},"protocol_version":"5",)"
        R"("username":"{}","password":"{}","client_id":"gateway-{}","publish_topics":[],"subscribe_topics":[]}})",
        kGateway, tls_port, kDeviceUser, kDevicePassword, kGateway);
}

// Both CAs in one file: the daemon trusts the enrollment API and the broker through it.
fs::path write_ca_bundle(const fs::path& dir, const fs::path& first, const std::string& second) {
    const auto bundle = dir / "ca-bundle.pem";
    std::ofstream out(bundle);
    out << std::ifstream(first).rdbuf() << std::ifstream(second).rdbuf();
    return bundle;
}

void write_environment(const fs::path& dir, const std::string& text) {
    const auto ready = dir / "cloud.env";
    const auto partial = dir / "cloud.env.partial";
    std::ofstream(partial) << text;
    fs::rename(partial, ready);
}

int run(const fs::path& dir, unsigned command_interval) {
    // The broker and the bus daemon ignore the terminal's Ctrl-C: they are stopped in order, after the
    // clients of the bus, so that none of them sees its bus vanish.
    ::signal(SIGINT, SIG_IGN);
    vandrel::testing::BrokerOptions broker_options;
    broker_options.users = {{std::string(kDeviceUser), std::string(kDevicePassword)},
                            {std::string(kCloudUser), std::string(kCloudPassword)}};
    broker_options.tls = true;
    vandrel::testing::MosquittoBroker broker(broker_options);
    broker.start();

    vandrel::testing::PrivateBus bus;
    bus.export_address();
    vandrel::testing::DeviceTokenService token_service(
        {vandrel::testing::TokenReply::texts(std::string(kDeviceToken))});

    fs::create_directories(dir / "enroll-ca");
    const auto ca = vandrel::testing::make_test_ca(dir / "enroll-ca");
    vandrel::testing::EnrollPeer enroll(ca, {{200, enroll_body(broker.tls_port())}});

    vandrel::testing::CloudClient cloud(broker.port(), std::string(kCloudUser), std::string(kCloudPassword),
                                        "local-cloud");
    if (!cloud.connect() || !cloud.subscribe("device/#")) {
        std::cerr << "local-cloud: cannot watch the broker\n";
        return 1;
    }
    cloud.on_message([](const ReceivedMessage& m) {
        print_line(fmt::format("cloud <- {} [{}] {}", m.topic, kind_of(m), short_payload(m.payload)));
    });

    // With a free port for the nymead test peer, which the run command starts.
    const auto bundle = write_ca_bundle(dir, ca.ca_certificate, broker.ca_file());
    write_environment(
        dir, fmt::format("DBUS_SYSTEM_BUS_ADDRESS={}\nSSL_CERT_FILE={}\nENROLL_API_URL={}\nNYMEA_PORT={}\n",
                         bus.address(), bundle.string(), enroll.base_url(), vandrel::testing::free_port()));
    catch_stop_signal(SIGINT);
    print_line(fmt::format("cloud: broker on 127.0.0.1:{} (TLS {}), enrollment API at {}, gateway {}",
                           broker.port(), broker.tls_port(), enroll.base_url(), kGateway));

    auto next_command = std::chrono::steady_clock::now() + std::chrono::seconds(command_interval);
    for (unsigned n = 1; !g_stop; std::this_thread::sleep_for(100ms)) {
        if (std::chrono::steady_clock::now() < next_command) {
            continue;
        }
        next_command += std::chrono::seconds(command_interval);
        const auto request = fmt::format("00000000-0000-4000-8000-{:012}", n);
        const auto topic = fmt::format("skarnold/{}/command/{}", kGateway, request);
        const auto payload = fmt::format(R"({{"Nymea":{{"id":{},"method":"Energy.GetRootMeter"}}}})", n++);
        vandrel::testing::CommandProperties properties;
        properties.response_topic = fmt::format("device/{}/response/{}", kGateway, request);
        properties.correlation_data = request;
        print_line(fmt::format("cloud -> {} [command] {}", topic, payload));
        if (!cloud.publish(topic, payload, 1, properties)) {
            print_line("cloud: the command was not acknowledged by the broker");
        }
    }
    print_line("cloud: stopping");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    fs::path dir;
    unsigned command_interval = 30;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if ((arg == "--dir" || arg == "--command-interval") && i + 1 < argc) {
            const std::string_view value = argv[++i];
            if (arg == "--dir") {
                dir = value;
                continue;
            }
            auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), command_interval);
            if (ec == std::errc() && end == value.data() + value.size() && command_interval > 0) {
                continue;
            }
        }
        std::cerr << kUsage;
        return 2;
    }
    if (dir.empty()) {
        std::cerr << kUsage;
        return 2;
    }
    catch_stop_signal(SIGTERM);
    try {
        return run(dir, command_interval);
    } catch (const std::exception& e) {
        std::cerr << "local-cloud: " << e.what() << "\n";
        return 1;
    }
}
