#pragma once

// The task that keeps the cloud supplied with the installation's assets and telemetry: it owns the things
// store of the run and refreshes it on a wall-clock-aligned poll tick, on thing and configuration changes,
// and when energy monitoring is switched on.

#include "async/cancellation.hpp"
#include "async/channel.hpp"
#include "async/notify.hpp"
#include "client/request.hpp"
#include "cloud_preferences.hpp"
#include "frame/poll_timer.hpp"
#include "model/outbound.hpp"
#include "run.hpp"
#include "things/power_averager.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace vandrel::daemon {

inline constexpr std::string_view kThingsSnapshotPath =
    "/var/lib/nymea/vandrel-connector_things_snapshot.json";

// What one refresh is lent besides the store: fresh clones, released when the refresh returns.
struct RefreshHandles {
    async::UnboundedSender<common::OutboundMessage> forward_channel;
    async::Sender<nymea::NymeaConnectorRequest> nymea_request_channel;
    std::shared_ptr<nymea::PowerAverager> averager;
    std::shared_ptr<nymea::ServerUuidCell> server_uuid_cell;
};

// Success, or the failure text that the loop logs unchanged.
using RefreshResult = boost::system::result<void, std::string>;

// The things store of one run, owned by the periodic data loop: made once from its snapshot file, then
// refreshed one run at a time.
class ThingsRefresher {
  public:
    virtual ~ThingsRefresher() = default;

    // A failure leaves no store; the loop tries again after a second.
    virtual boost::asio::awaitable<RefreshResult> init_things_store(
        const std::filesystem::path& snapshot_path) = 0;

    // Fetches the installation from nymead, puts asset changes and telemetry on `forward_channel` and writes
    // the snapshot file.
    virtual boost::asio::awaitable<RefreshResult> refresh_things_store(RefreshHandles handles) = 0;
};

struct PeriodicDataOptions {
    std::filesystem::path snapshot_path = std::string(kThingsSnapshotPath);
    std::function<std::unique_ptr<ThingsRefresher>()> things;
    std::function<std::chrono::system_clock::time_point()> wall_now = [] {
        return std::chrono::system_clock::now();
    };
    std::function<std::unique_ptr<PollTimer>()> poll_timer = [] {
        return std::make_unique<SteadyPollTimer>();
    };
    // Chooses which trigger is examined first at each wait, so that none has priority over the others.
    std::function<std::uint32_t()> random;
    std::chrono::nanoseconds start_delay = std::chrono::milliseconds(300);
    std::chrono::nanoseconds init_retry_delay = std::chrono::seconds(1);
};

// Runs until `token` is cancelled. `poll_interval` is in seconds; the settings loader keeps it at 1 or more.
boost::asio::awaitable<void> run_periodic_data_loop(
    std::uint64_t poll_interval, CloudPreferencesManager preferences, async::CancellationToken token,
    async::UnboundedSender<common::OutboundMessage> forward_channel,
    async::Sender<nymea::NymeaConnectorRequest> nymea_request_channel,
    std::shared_ptr<nymea::PowerAverager> averager, async::Notify thing_change_notify,
    std::shared_ptr<nymea::ServerUuidCell> server_uuid_cell, PeriodicDataOptions options);

}  // namespace vandrel::daemon
