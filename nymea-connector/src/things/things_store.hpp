#pragma once

// The things store and its refresh: each refresh reads the installation from nymead, compares
// it with the snapshot of the things last reported, puts the asset changes, the EMS gateway
// asset and the telemetry on `forward_channel`, and writes the snapshot file.

#include "async/channel.hpp"
#include "client/client.hpp"
#include "client/request.hpp"
#include "model/outbound.hpp"
#include "things/power_averager.hpp"
#include "things/snapshot_file.hpp"
#include "things/things.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <string>

namespace vandrel::nymea {

// Owned by the periodic data loop, lent to one refresh at a time; no lock.
struct ThingsStore {
    std::filesystem::path path;
    SnapshotMap snapshot;
    // Set by the first refresh of this store that publishes the EMS gateway asset.
    bool ems_gateway_published = false;
    // The asset identifiers' names of the last refresh.
    AssetNameCache asset_names{};
};

// Always gives a store: a missing file gives an empty one, and so does a file that cannot be
// read or parsed (after an ERROR record), which the next save replaces.
boost::asio::awaitable<ThingsStore> init_things_store(std::filesystem::path path);

// Writes exactly the given things to the store's file, off the runtime's threads.
boost::asio::awaitable<TextResult> save_things_snapshot(const ThingsStore& store, const SnapshotMap& things);

// One refresh; an error text when it ended early (the caller logs it), every other failure is
// logged here and the run goes on.
boost::asio::awaitable<TextResult> refresh_things_store(
    ThingsStore& store, async::UnboundedSender<common::OutboundMessage> forward,
    async::Sender<NymeaConnectorRequest> requests, std::shared_ptr<PowerAverager> averager,
    std::shared_ptr<ServerUuidCell> server_uuid_cell);

// The gateway asset's own identifier: a name-based UUID over
// {"nymea_server_uuid":S,"role":"ems-gateway"}.
json::Uuid ems_gateway_id(const json::Uuid& server_uuid);

}  // namespace vandrel::nymea
