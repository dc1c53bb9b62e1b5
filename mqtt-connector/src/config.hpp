#pragma once

// The settings of the cloud link: the broker settings taken from the daemon's configuration once per run, the
// topics of one gateway, and the timings and bounds of one MQTT stack (parameters so that tests need no real
// waits).

#include "connector/error.hpp"

#include <boost/system/result.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace vandrel::mqtt {

struct MqttConfig {
    // The broker host ready for name resolution: an IPv6 address without its brackets.
    std::string broker_address;
    std::uint16_t broker_port = 0;
    std::string gateway_id;
    std::string client_id;
    std::string user;
    std::string password;
    // Seconds.
    std::uint16_t keep_alive = 0;
    // Seconds, for one whole connection attempt up to the broker's acknowledgement.
    std::uint64_t connection_timeout = 0;
    bool use_tls = false;

    friend bool operator==(const MqttConfig&, const MqttConfig&) = default;
};

inline constexpr std::uint16_t kDefaultMqttPort = 8884;
inline constexpr std::uint16_t kMqttKeepAliveSecs = 30;
inline constexpr std::uint64_t kMqttConnectionTimeoutSecs = 100;
// The client refuses a shorter keep-alive; the daemon always asks for 30 s.
inline constexpr std::uint16_t kMinKeepAliveSecs = 5;

// MqttConfig { broker_address: "...", ..., password: <redacted>, ... }. Every record of the daemon also goes
// to the journal, unfiltered, so the password never appears in it.
std::string debug(const MqttConfig& config);

// The topics of one gateway; the gateway id is inserted as it stands.
struct MqttTopics {
    std::string gateway_id;
    std::string telemetry;
    std::string metric;
    std::string event;
    std::string response_base;
    std::string command_base;

    // The one subscription: "skarnold/{gw}/command/+".
    std::string command_filter() const { return command_base + "+"; }
};

MqttTopics make_mqtt_topics(const std::string& gateway_id);

// Where the TLS link finds its trust anchors: the system bundle and directory, or what SSL_CERT_FILE and
// SSL_CERT_DIR name instead. Read anew at every stack start.
struct TrustStore {
    std::optional<std::string> ca_file;
    std::optional<std::string> ca_dir;
};

// The platform's trust anchors as the environment names them now; `PlatformCerts` when a named file or
// directory cannot be read or none is usable.
boost::system::result<TrustStore, MqttConnectorError> load_platform_trust();

struct MqttStackOptions {
    // Reconnect back-off: doubles from the first delay up to the maximum, without jitter.
    std::chrono::nanoseconds reconnect_first_delay = std::chrono::seconds(1);
    std::chrono::nanoseconds reconnect_max_delay = std::chrono::seconds(30);
    // A route waits this long for its reply. nymea's own reply limit starts only when the request is
    // written, so this is well above it.
    std::chrono::nanoseconds route_lifetime = std::chrono::seconds(60);
    std::chrono::nanoseconds dedup_window = std::chrono::seconds(60);
    std::chrono::nanoseconds cleanup_period = std::chrono::seconds(1);
    std::chrono::nanoseconds status_heartbeat = std::chrono::seconds(10);
    std::chrono::nanoseconds status_reply_timeout = std::chrono::seconds(5);
    // What one stack holds of its outbound messages (payload and topic bytes), in its backlog and inside the
    // client until written or acknowledged. The sample installation sends well under 100 KiB an hour, so
    // this keeps far more than an hour while staying small.
    std::size_t backlog_bytes = std::size_t{4} << 20;
    // Trust anchors to use instead of the platform's (tests).
    std::optional<TrustStore> trust;
};

}  // namespace vandrel::mqtt
