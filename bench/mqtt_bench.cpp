// The cloud link's figures, against a real mosquitto broker on loopback:
//
// - Command round trip: the cloud publishes a `Nymea` command and waits for its response, through the broker,
//   the daemon's run (nymea client, supervisor, MQTT stack) and the nymead test peer; the same with an echo
//   client (a libmosquitto client that answers each command at once) in the daemon's place, and with the MQTT
//   stack alone answering each command at once. Beside them the nymead peer's own round trip: a plain socket
//   client asks it the request the daemon sends for the command, so that what is left of the daemon's round
//   trip is the daemon's own share. Prints the median and p99 of each and the ratio of each median to the
//   echo client's. Targets: the stack at most 1.2x the echo client, the whole daemon at most 1.5x, p99 added
//   by the daemon (its p99 less the echo client's) at most 1 ms. The stack and the daemon run on a pool of
//   the daemon's own number of runtime threads.
// - Memory: the resident size of this process, which runs one MQTT stack, after 10 and after 1,000 broker
//   disconnects (a second client taking over the stack's client id). Target: flat, at most 10% more.
//   `--round-trips-only` leaves it out.

#include "client/wire_format.hpp"
#include "cloud_client.hpp"
#include "connector.hpp"
#include "frame/app.hpp"
#include "frame/daemon_tasks.hpp"
#include "mosquitto_broker.hpp"
#include "nymead_peer.hpp"
#include "run_loop.hpp"
#include "sample_installation.hpp"
#include "settings/url.hpp"

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <string_view>
#include <thread>

namespace {

using namespace std::chrono_literals;
using namespace vandrel;
using Clock = std::chrono::steady_clock;

constexpr const char* kGateway = "3c1d2a56-7b0e-4f5a-9d31-8f2b6c4e9a10";
constexpr int kWarmUp = 50;
constexpr int kRoundTrips = 1000;

struct Figures {
    double median_us = 0;
    double p99_us = 0;
};

Figures figures(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return Figures{samples[samples.size() / 2], samples[samples.size() * 99 / 100]};
}

std::string request_id(int n) {
    return fmt::format("{:08x}-0000-4000-8000-000000000000", n);
}

// Publishes one command at a time and times it until its response arrives.
Figures measure(testing::CloudClient& cloud, int offset) {
    std::vector<double> samples;
    for (int i = 0; i < kWarmUp + kRoundTrips; ++i) {
        const auto request = request_id(offset + i);
        const auto response = fmt::format("device/{}/response/{}", kGateway, request);
        const auto started = Clock::now();
        cloud.publish(fmt::format("skarnold/{}/command/{}", kGateway, request),
                      fmt::format(R"({{"Nymea":{{"id":{},"method":"Energy.GetRootMeter"}}}})", i + 1), 1, {},
                      0ms);
        if (!cloud.wait_for_topic(response, 0, 10s)) {
            std::fprintf(stderr, "no response to command %d\n", i);
            std::exit(1);
        }
        const auto took = std::chrono::duration<double, std::micro>(Clock::now() - started).count();
        if (i >= kWarmUp) {
            samples.push_back(took);
        }
        cloud.clear();
    }
    return figures(std::move(samples));
}

// Connected to the peer on loopback with Nagle's algorithm off, as the daemon's client is.
int connect_to_peer(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        std::fprintf(stderr, "cannot connect to the nymead peer: %s\n", std::strerror(errno));
        std::exit(1);
    }
    return fd;
}

// The nymead peer alone: the line the daemon writes for the command, written and answered one at a time.
Figures through_peer() {
    testing::NymeadPeer peer;
    auto sample = *testing::SampleInstallation::load(NYMEAD_PEER_SAMPLE);
    testing::serve_sample(peer, sample);
    peer.start();
    const int fd = connect_to_peer(peer.port());
    std::vector<double> samples;
    std::string received;
    std::array<char, 16 * 1024> chunk{};
    for (int i = 0; i < kWarmUp + kRoundTrips; ++i) {
        const auto line = *nymea::request_line(
            nymea::FullRpcRequest{static_cast<std::uint32_t>(i + 1), "Energy.GetRootMeter", {}, {}});
        const auto started = Clock::now();
        if (::send(fd, line.data(), line.size(), 0) != static_cast<ssize_t>(line.size())) {
            std::fprintf(stderr, "cannot write to the nymead peer\n");
            std::exit(1);
        }
        std::size_t end = std::string::npos;
        while ((end = received.find('\n')) == std::string::npos) {
            const auto count = ::recv(fd, chunk.data(), chunk.size(), 0);
            if (count <= 0) {
                std::fprintf(stderr, "no reply to request %d\n", i);
                std::exit(1);
            }
            received.append(chunk.data(), static_cast<std::size_t>(count));
        }
        const auto took = std::chrono::duration<double, std::micro>(Clock::now() - started).count();
        received.erase(0, end + 1);
        if (i >= kWarmUp) {
            samples.push_back(took);
        }
    }
    ::close(fd);
    return figures(std::move(samples));
}

Figures through_daemon(testing::MosquittoBroker& broker) {
    testing::NymeadPeer peer;
    auto sample = *testing::SampleInstallation::load(NYMEAD_PEER_SAMPLE);
    testing::serve_sample(peer, sample);
    peer.start();

    daemon::Configuration config;
    config.nymea_addr = *daemon::parse_socket_address(fmt::format("127.0.0.1:{}", peer.port()));
    config.poll_interval = 900;
    config.serial_number = "SN-BENCH";
    config.gateway_id = kGateway;
    config.mqtt_url = *daemon::parse_url("mqtt://127.0.0.1");
    config.mqtt_port = broker.port();
    config.mqtt_username = "device-user";
    config.mqtt_password = "device-secret";

    boost::asio::thread_pool pool(daemon::kRuntimeThreads);
    async::CancellationToken token;
    auto tasks = daemon::daemon_run_tasks();
    boost::asio::co_spawn(pool, daemon::run_event_loop(config, token, tasks), boost::asio::detached);
    while (sample->mqtt_connected() != true) {
        std::this_thread::sleep_for(5ms);
    }
    std::this_thread::sleep_for(200ms);  // the subscription

    testing::CloudClient cloud(broker.port(), "cloud", "cloud-secret", "bench-cloud");
    cloud.connect();
    cloud.subscribe("device/+/response/+");
    auto result = measure(cloud, 0);
    token.cancel();
    pool.join();
    return result;
}

// The MQTT stack alone: a task answers each command as soon as the stack hands it on, without nymea.
Figures through_stack(testing::MosquittoBroker& broker) {
    boost::asio::thread_pool pool(daemon::kRuntimeThreads);
    async::CancellationToken token;
    mqtt::MqttConfig config{
        "127.0.0.1", broker.port(), kGateway, "bench-stack", "device-user", "device-secret", 30, 20, false};
    auto ends = mqtt::start_mqtt_stack_tasks(config, mqtt::MqttStackOptions{}, token, pool.get_executor());
    auto answer =
        [](async::Receiver<common::SkarnoldCommand> commands,
           async::UnboundedSender<common::OutboundMessage> publisher) -> boost::asio::awaitable<void> {
        for (;;) {
            auto command = co_await commands.receive();
            if (!command) {
                co_return;
            }
            auto reply = common::OutboundMessage::response(
                common::ResponsePayload{common::outbound::NymeaResponse{
                    command->id, common::outbound::NymeaResponse::Ok{nlohmann::json::object()}}},
                command->id);
            (void)publisher.send(std::move(reply));
        }
    };
    boost::asio::co_spawn(pool, answer(std::move(ends->inbound_command_channel), ends->publisher_channel),
                          boost::asio::detached);
    while (!ends->mqtt_status_watch.borrow()) {
        std::this_thread::sleep_for(5ms);
    }
    std::this_thread::sleep_for(200ms);  // the subscription
    testing::CloudClient cloud(broker.port(), "cloud", "cloud-secret", "bench-cloud-3");
    cloud.connect();
    cloud.subscribe("device/+/response/+");
    auto result = measure(cloud, 2 << 20);
    token.cancel();
    pool.join();
    return result;
}

Figures through_echo(testing::MosquittoBroker& broker) {
    testing::CloudClient echo(broker.port(), "device-user", "device-secret", "bench-echo");
    echo.connect();
    echo.subscribe(fmt::format("skarnold/{}/command/+", kGateway));
    echo.on_message([&echo](const testing::ReceivedMessage& message) {
        const auto request = message.topic.substr(message.topic.rfind('/') + 1);
        echo.publish_now(fmt::format("device/{}/response/{}", kGateway, request),
                         R"({"Nymea":{"id":1,"value":{"Ok":{}}}})", 1, message.correlation_data);
    });
    testing::CloudClient cloud(broker.port(), "cloud", "cloud-secret", "bench-cloud-2");
    cloud.connect();
    cloud.subscribe("device/+/response/+");
    return measure(cloud, 1 << 20);
}

double rss_mib() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    long resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

void memory(testing::MosquittoBroker& broker) {
    boost::asio::thread_pool pool(2);
    async::CancellationToken token;
    mqtt::MqttStackOptions options;
    options.reconnect_first_delay = 1ms;
    options.reconnect_max_delay = 1ms;
    mqtt::MqttConfig config{
        "127.0.0.1", broker.port(), kGateway, "bench-device", "device-user", "device-secret", 30, 20, false};
    auto ends = mqtt::start_mqtt_stack_tasks(config, options, token, pool.get_executor());
    auto wait_connected = [&] {
        for (int i = 0; i < 10000 && !ends->mqtt_status_watch.borrow(); ++i) {
            std::this_thread::sleep_for(1ms);
        }
    };
    auto disconnect = [&] {
        // A client with the same id takes the session over: the broker drops the stack's connection.
        testing::CloudClient thief(broker.port(), "device-user", "device-secret", "bench-device");
        thief.connect();
        while (ends->mqtt_status_watch.borrow()) {
            std::this_thread::sleep_for(100us);
        }
    };
    wait_connected();
    double after_10 = 0;
    for (int i = 1; i <= 1000; ++i) {
        disconnect();
        wait_connected();
        if (i == 10) {
            after_10 = rss_mib();
        }
    }
    const double after_1000 = rss_mib();
    std::printf("memory: RSS after 10 disconnects %.2f MiB, after 1000 %.2f MiB (%+.1f%%)\n", after_10,
                after_1000, (after_1000 / after_10 - 1.0) * 100.0);
    token.cancel();
    pool.join();
}

}  // namespace

int main(int argc, char** argv) {
    const bool round_trips_only = argc > 1 && std::string_view(argv[1]) == "--round-trips-only";
    testing::MosquittoBroker broker;
    broker.start();
    const auto echo = through_echo(broker);
    const auto peer = through_peer();
    const auto stack = through_stack(broker);
    const auto daemon = through_daemon(broker);
    std::printf("round trip, echo client: median %.0f us, p99 %.0f us\n", echo.median_us, echo.p99_us);
    std::printf("round trip, nymead peer alone (a socket client, no MQTT): median %.0f us, p99 %.0f us\n",
                peer.median_us, peer.p99_us);
    std::printf(
        "round trip, MQTT stack answering at once (no nymea): median %.0f us, p99 %.0f us; "
        "%.2fx the echo client's median (target at most 1.2)\n",
        stack.median_us, stack.p99_us, stack.median_us / echo.median_us);
    std::printf(
        "round trip, whole daemon through the nymead peer: median %.0f us, p99 %.0f us; "
        "%.2fx the echo client's median (target at most 1.5)\n",
        daemon.median_us, daemon.p99_us, daemon.median_us / echo.median_us);
    std::printf(
        "daemon's own share (daemon less echo client less nymead peer): median %.0f us, p99 %.0f us\n",
        daemon.median_us - echo.median_us - peer.median_us, daemon.p99_us - echo.p99_us - peer.p99_us);
    std::printf("p99 added by the daemon (its p99 less the echo client's): %.0f us (target at most 1000)\n",
                daemon.p99_us - echo.p99_us);
    if (!round_trips_only) {
        memory(broker);
    }
    return 0;
}
