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
#include "nymea/cloud_configuration.hpp"
#include "run.hpp"
#include "settings/mqtt_config.hpp"
#include "things/power_averager.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace vandrel::daemon {

inline constexpr std::size_t kNymeaRequestChannelCapacity = 64;
inline constexpr std::chrono::seconds kRunGracePeriod{2};

// Both ends of one of the run's channels, made from the pair that `async::channel` hands back.
template <class ChannelSender, class ChannelReceiver>
struct ChannelEnds {
    ChannelEnds(std::pair<ChannelSender, ChannelReceiver> ends)
        : sender(std::move(ends.first)), receiver(std::move(ends.second)) {}

    ChannelSender sender;
    ChannelReceiver receiver;
};

// What the tasks of one run share: the run's settings, its channels, its shared objects and its token.
// `run_event_loop` builds one per run and hands it to each starter in turn. The receiving end of each channel
// goes to the one task that reads it.
struct RunContext {
    // The standard text form of the `NYMEA_ADDR` socket address.
    std::string nymea_addr;
    std::uint64_t poll_interval;
    MqttConfig mqtt_config;
    ChannelEnds<async::Sender<nymea::NymeaConnectorRequest>, async::Receiver<nymea::NymeaConnectorRequest>>
        nymea_request_channel;
    ChannelEnds<async::UnboundedSender<common::OutboundMessage>, async::Receiver<common::OutboundMessage>>
        forward_channel;
    ChannelEnds<async::UnboundedSender<nymea::CloudConfiguration>, async::Receiver<nymea::CloudConfiguration>>
        cloud_config_channel;
    async::Notify thing_change_notify;
    std::shared_ptr<nymea::ServerUuidCell> server_uuid_cell;
    std::shared_ptr<nymea::PowerAverager> power_averager;
    CloudPreferencesManager preferences;
    async::CancellationToken token;
};

// The tasks of a run, as the run loop starts them. A starter takes out of the context what its task uses
// (a receiving end it moves out, the rest it copies) before it returns: the context ends with the run loop,
// which does not wait for a task beyond the grace period.
struct RunTasks {
    using Start = std::function<boost::asio::awaitable<void>(RunContext& run)>;

    // `run_nymea_client`
    Start nymea_client;
    // `run_periodic_data_loop`
    Start periodic_data_loop;
    // `run_mqtt_supervisor`
    Start mqtt_supervisor;
    // `run_dbus_service`, the claiming service; a run without one starts none.
    Start dbus_service;
    // Writes enrolled credentials that are not in the settings file yet; ends once they are (at once when
    // there are none). A run without one starts none.
    Start credentials_write_back;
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
