/*
 * Derives the stack's values that come from settings and the environment: a log form of the broker
 * settings that leaves the password out, one gateway's topic names, and the TLS trust anchors,
 * whose paths are checked anew at each call of load_platform_trust.
 */
#include "config.hpp"

#include "json/error.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace vandrel::mqtt {

namespace {

constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";
constexpr const char* kSystemDir = "/etc/ssl/certs";

// Unset or empty counts as absent, so an empty SSL_CERT_FILE falls back to the system bundle.
std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    return std::string(value);
}

bool readable_file(const std::string& path) {
    // Only checks that opening for reading succeeds now; nothing is read and the descriptor is
    // closed at once.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    return true;
}

bool readable_dir(const std::string& path) {
    std::error_code error;
    std::filesystem::directory_iterator it(path, error);
    return !error;
}

}  // namespace

std::string debug(const MqttConfig& config) {
    return fmt::format(
        "MqttConfig {{ broker_address: {}, broker_port: {}, gateway_id: {}, client_id: {}, user: {}, "
        "password: <redacted>, keep_alive: {}, connection_timeout: {}, use_tls: {} }}",
        json::debug_quoted(config.broker_address), config.broker_port, json::debug_quoted(config.gateway_id),
        json::debug_quoted(config.client_id), json::debug_quoted(config.user), config.keep_alive,
        config.connection_timeout, config.use_tls);
}

MqttTopics make_mqtt_topics(const std::string& gateway_id) {
    // The id goes in unchecked, so "gw1" gives "device/gw1/telemetry"; the response and command
    // bases end in a slash so that a suffix can follow.
    return MqttTopics{gateway_id,
                      fmt::format("device/{}/telemetry", gateway_id),
                      fmt::format("device/{}/metric", gateway_id),
                      fmt::format("device/{}/event", gateway_id),
                      fmt::format("device/{}/response/", gateway_id),
                      fmt::format("skarnold/{}/command/", gateway_id)};
}

boost::system::result<TrustStore, MqttConnectorError> load_platform_trust() {
    TrustStore store;
    std::string unreadable;
    const auto cannot_read = [&unreadable](const std::string& path) {
        unreadable += fmt::format("{}cannot read {}", unreadable.empty() ? "" : " ", path);
    };
    // A named path replaces the system one even when it cannot be read; a missing system path only
    // leaves its field unset.
    if (auto file = env("SSL_CERT_FILE")) {
        if (readable_file(*file)) {
            store.ca_file = *file;
        } else {
            cannot_read(*file);
        }
    } else if (readable_file(kSystemBundle)) {
        store.ca_file = kSystemBundle;
    }
    if (auto dir = env("SSL_CERT_DIR")) {
        if (readable_dir(*dir)) {
            store.ca_dir = *dir;
        } else {
            cannot_read(*dir);
        }
    } else if (readable_dir(kSystemDir)) {
        store.ca_dir = kSystemDir;
    }
    // An unreadable named path fails the call even if the other source is usable; two unreadable
    // paths give "cannot read A cannot read B".
    if (!unreadable.empty()) {
        return MqttConnectorError::platform_certs(std::move(unreadable));
    }
    if (!store.ca_file && !store.ca_dir) {
        return MqttConnectorError::platform_certs("no certificate bundle or directory");
    }
    return store;
}

}  // namespace vandrel::mqtt
