#pragma once

// The cloud's side of the broker in tests and benchmarks: an MQTT 5 client with its own network thread that
// publishes commands (with response topic and correlation data when asked) and records what it receives.
// Every wait is bounded.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct mosquitto;

namespace vandrel::testing {

struct ReceivedMessage {
    std::string topic;
    std::string payload;
    int qos = 0;
    bool retain = false;
    // Every property the message carried, counted, and the two the daemon may set.
    std::size_t property_count = 0;
    std::optional<std::string> correlation_data;
    std::optional<std::string> response_topic;
};

struct CommandProperties {
    std::optional<std::string> response_topic;
    std::optional<std::string> correlation_data;
};

class CloudClient {
  public:
    static constexpr std::chrono::milliseconds kDefaultWait{10000};

    CloudClient(std::uint16_t port, std::string user, std::string password, std::string client_id = "cloud");
    ~CloudClient();
    CloudClient(const CloudClient&) = delete;
    CloudClient& operator=(const CloudClient&) = delete;

    // Connects and waits for the broker's acceptance.
    bool connect(std::chrono::milliseconds timeout = kDefaultWait);
    // Subscribes and waits for the acknowledgement.
    bool subscribe(const std::string& filter, int qos = 1, std::chrono::milliseconds timeout = kDefaultWait);
    // Waits until a QoS 1 publish is acknowledged (QoS 0: until it is written).
    bool publish(const std::string& topic, const std::string& payload, int qos = 1,
                 const CommandProperties& properties = {}, std::chrono::milliseconds timeout = kDefaultWait);

    std::vector<ReceivedMessage> messages() const;
    // The nth message (from 0) that matches, waiting for it.
    std::optional<ReceivedMessage> wait_for(const std::function<bool(const ReceivedMessage&)>& match,
                                            std::size_t nth = 0,
                                            std::chrono::milliseconds timeout = kDefaultWait);
    std::optional<ReceivedMessage> wait_for_topic(const std::string& topic, std::size_t nth = 0,
                                                  std::chrono::milliseconds timeout = kDefaultWait);
    // Calls `handler` on the network thread for every message from now on (an echo peer answers there).
    void on_message(std::function<void(const ReceivedMessage&)> handler);
    void clear();

  private:
    struct Callbacks;
    friend struct Callbacks;

    bool wait(const std::function<bool()>& done, std::chrono::milliseconds timeout);

    mosquitto* mosq_ = nullptr;
    std::uint16_t port_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool connected_ = false;
    int last_connack_ = -1;
    std::vector<int> acked_;
    std::vector<ReceivedMessage> messages_;
    std::function<void(const ReceivedMessage&)> handler_;

  public:
    // For echo peers: publish from inside the message handler without waiting.
    void publish_now(const std::string& topic, const std::string& payload, int qos,
                     const std::optional<std::string>& correlation_data);
};

}  // namespace vandrel::testing
