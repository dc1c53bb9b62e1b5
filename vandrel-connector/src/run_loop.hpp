#pragma once

// One run of the daemon: the shared state and channels of the run, the MQTT settings check, the
// cloud-preferences override of the settings file, and the tasks, until the run's token is cancelled or
// every task has ended.

#include "async/cancellation.hpp"
#include "async/channel.hpp"
#include "async/notify.hpp"
#include "client/request.hpp"
#include "cloud_preferences.hpp"
#include "configuration.hpp"
#include "model/outbound.hpp"
#include "mqtt_config.hpp"
#include "nymea/cloud_configuration.hpp"
#include "run.hpp"
#include "things/power_averager.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vandrel::daemon {

inline constexpr std::size_t kNymeaRequestChannelCapacity = 64;
inline constexpr std::chrono::seconds kRunGracePeriod{2};

// The tasks of a run, as the run loop starts them.
struct RunTasks {
    // `run_nymea_client`
    using NymeaClient = std::function<boost::asio::awaitable<void>(
        std::string nymea_addr, async::Receiver<nymea::NymeaConnectorRequest> requests,
        async::UnboundedSender<common::OutboundMessage> forward,
        async::UnboundedSender<nymea::CloudConfiguration> cloud_config,
        std::shared_ptr<nymea::PowerAverager> averager, async::Notify thing_change_notify,
        async::CancellationToken token, std::shared_ptr<nymea::ServerUuidCell> server_uuid_cell)>;
    // `run_mqtt_supervisor`
    using MqttSupervisor = std::function<boost::asio::awaitable<void>(
        MqttConfig config, async::Receiver<nymea::CloudConfiguration> cloud_config,
        CloudPreferencesManager preferences, async::Sender<nymea::NymeaConnectorRequest> requests,
        async::Receiver<common::OutboundMessage> forward, async::CancellationToken token)>;

    // `run_periodic_data_loop`
    using PeriodicDataLoop = std::function<boost::asio::awaitable<void>(
        std::uint64_t poll_interval, CloudPreferencesManager preferences, async::CancellationToken token,
        async::UnboundedSender<common::OutboundMessage> forward,
        async::Sender<nymea::NymeaConnectorRequest> requests, std::shared_ptr<nymea::PowerAverager> averager,
        async::Notify thing_change_notify, std::shared_ptr<nymea::ServerUuidCell> server_uuid_cell)>;

    // `run_dbus_service`, the claiming service; a run without one starts none.
    using DbusService = std::function<boost::asio::awaitable<void>(
        async::UnboundedSender<common::OutboundMessage> forward, async::CancellationToken token)>;

    // Writes enrolled credentials that are not in the settings file yet; ends once they are (at once when
    // there are none). A run without one starts none.
    using CredentialsWriteBack = std::function<boost::asio::awaitable<void>(async::CancellationToken token)>;

    NymeaClient nymea_client;
    PeriodicDataLoop periodic_data_loop;
    MqttSupervisor mqtt_supervisor;
    DbusService dbus_service;
    CredentialsWriteBack credentials_write_back;
    std::chrono::nanoseconds initial_fetch_deadline = std::chrono::seconds(15);
    // Longest wait for the tasks to end after the run was told to stop.
    std::chrono::nanoseconds grace_period = kRunGracePeriod;
};

// The value the settings force on the cloud preferences for the whole run, when they set any of
// `CLOUD_ENABLED`, `ENERGY_MONITORING_ENABLED`, `RESEARCH_DATA_ENABLED` (unset ones count as true, true
// and false).
std::optional<nymea::CloudConfiguration> cloud_preferences_override(const Configuration& config);

// Returns after the token was cancelled, or after every task ended by itself. Unusable MQTT settings
// cancel the token (which stops the daemon) and return at once.
boost::asio::awaitable<void> run_event_loop(Configuration config, async::CancellationToken token,
                                            const RunTasks& tasks);

}  // namespace vandrel::daemon
