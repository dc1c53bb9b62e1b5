/*
 * Gives broker-backed tests a fixture that starts a mosquitto broker, runs the MQTT stack tasks on
 * a three-thread pool, and offers a cloud-side client on the same broker. SetUp starts the broker
 * and shortens the reconnect and cleanup timings in the stack options. start launches the stack
 * with those options, the shared cancellation token and the pool's executor. TearDown cancels
 * through that token, waits for the eventloop to log its stop, then joins the pool. The remaining
 * helpers wait on the stack's status watch and inbound channel, or count captured log lines by
 * prefix.
 */
#pragma once

// One MQTT stack against a real mosquitto broker, with the cloud's client beside it.

#include "cloud_client.hpp"
#include "connector.hpp"
#include "log_capture.hpp"
#include "mosquitto_broker.hpp"

#include <gtest/gtest.h>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <functional>
#include <thread>

namespace vandrel::mqtt::testing {

using namespace std::chrono_literals;

using vandrel::testing::wait_until;

class BrokerStack : public vandrel::testing::LogCaptureTest {
  public:
    // Command topics carry the gateway as a UUID.
    static constexpr const char* kGateway = "3c1d2a56-7b0e-4f5a-9d31-8f2b6c4e9a10";

    explicit BrokerStack(vandrel::testing::BrokerOptions options = {}) : broker(std::move(options)) {}

    void SetUp() override {
        LogCaptureTest::SetUp();
        broker.start();
        // Short delays keep reconnect tests fast; they only take effect if set before start, which
        // passes options to the stack when called.
        options.reconnect_first_delay = 50ms;
        options.reconnect_max_delay = 200ms;
        options.cleanup_period = 100ms;
    }

    void TearDown() override {
        // The stack is stopped before the pool is joined, so join does not wait on stack tasks
        // that are still running.
        stop_stack();
        pool.join();
        LogCaptureTest::TearDown();
    }

    // The password parameter lets a test connect with a wrong credential while host, port and
    // client identity stay the same.
    MqttConfig config(std::uint16_t port, std::string password = "device-secret") const {
        return MqttConfig{"127.0.0.1", port, kGateway, "device-client", "device-user", std::move(password),
                          30,          20,   false};
    }

    MqttStackEnds start(const MqttConfig& cfg) {
        auto started = start_mqtt_stack_tasks(cfg, options, token, pool.get_executor());
        // A set-up failure becomes an exception carrying the error text, so the test aborts rather
        // than running with no stack.
        if (!started) {
            throw std::runtime_error(started.error().to_string());
        }
        return std::move(*started);
    }

    void stop_stack() {
        // Cancels only if the eventloop logged its start and the token is not yet cancelled, so a
        // second call, or a call without start, does nothing.
        if (!token.is_cancelled() && sink->contains("Start eventloop task")) {
            token.cancel();
            EXPECT_TRUE(wait_until([this] {
                return sink->contains("Stop execution of MQTT events, cancellation token received.");
            }));
        }
    }

    // Subscribing to device/# makes this client receive every response topic of the form
    // device/<gateway>/response/<request>.
    std::unique_ptr<vandrel::testing::CloudClient> cloud(std::uint16_t port) {
        auto client = std::make_unique<vandrel::testing::CloudClient>(port, "cloud", "cloud-secret");
        EXPECT_TRUE(client->connect());
        EXPECT_TRUE(client->subscribe("device/#"));
        return client;
    }

    // With want set to false, a test waits for the stack to report a lost connection; the result
    // is false if the watch never holds want before the timeout.
    bool connected(MqttStackEnds& ends, bool want = true, std::chrono::milliseconds timeout = 20s) {
        return wait_until([&] { return ends.mqtt_status_watch.borrow() == want; }, timeout);
    }

    std::optional<common::SkarnoldCommand> next_command(MqttStackEnds& ends) {
        std::optional<common::SkarnoldCommand> command;
        // Each poll tries one receive; the result of wait_until is ignored, so the optional stays
        // empty if nothing arrives in time.
        wait_until([&] { return (command = ends.inbound_command_channel.try_receive()).has_value(); });
        return command;
    }

    // Lets a test count how often a log line repeated, for example once per reconnect attempt.
    std::size_t count_prefix(std::string_view prefix) const {
        std::size_t n = 0;
        for (const auto& m : sink->messages()) {
            n += m.starts_with(prefix) ? 1 : 0;
        }
        return n;
    }

    vandrel::testing::MosquittoBroker broker;
    MqttStackOptions options;
    async::CancellationToken token;
    boost::asio::thread_pool pool{3};
};

// For example, command_topic("abc") gives "skarnold/<kGateway>/command/abc", and response_topic
// mirrors it under device/ with /response/.
inline std::string command_topic(const std::string& request) {
    return "skarnold/" + std::string(BrokerStack::kGateway) + "/command/" + request;
}

inline std::string response_topic(const std::string& request) {
    return "device/" + std::string(BrokerStack::kGateway) + "/response/" + request;
}

}  // namespace vandrel::mqtt::testing
