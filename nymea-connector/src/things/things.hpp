#pragma once

// What a refresh asks nymead about the installation, the telemetry of one thing, and the
// sending of one asset change to the cloud side.

#include "async/channel.hpp"
#include "client/ask.hpp"
#include "client/errors.hpp"
#include "client/request.hpp"
#include "model/asset.hpp"
#include "model/asset_kind.hpp"
#include "model/outbound.hpp"
#include "nymea/state_type.hpp"
#include "nymea/thing.hpp"
#include "nymea/thing_class.hpp"
#include "things/power_averager.hpp"

#include <boost/container_hash/hash.hpp>
#include <boost/uuid/uuid_hash.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace vandrel::nymea {

// Success, or the text of what went wrong.
using TextResult = boost::system::result<void, std::string>;

boost::asio::awaitable<ClientResult<std::optional<json::Uuid>>> fetch_root_meter(
    const async::Sender<NymeaConnectorRequest>& requests);
// Absent "things" counts as none.
boost::asio::awaitable<ClientResult<std::vector<Thing>>> fetch_things(
    const async::Sender<NymeaConnectorRequest>& requests);
// The classes of the given ids; absent "thingClasses" counts as none.
boost::asio::awaitable<ClientResult<std::vector<ThingClass>>> fetch_thing_classes(
    const async::Sender<NymeaConnectorRequest>& requests, const std::vector<json::Uuid>& class_ids);

// Puts one asset change on `forward_channel`; fails only when the channel is closed.
TextResult publish_asset_changed(common::Asset asset, common::AssetChangeType change_type,
                                 const async::UnboundedSender<common::OutboundMessage>& forward);

// The state types of each class fetched so far in one refresh: a class's state types do not change
// while nymead runs, and asking once per class instead of once per thing halves the requests of a
// refresh.
using StateTypeCache = std::unordered_map<json::Uuid, std::vector<StateType>, boost::hash<json::Uuid>>;

// Queues the request for the thing's state values, whose reply `fetch_thing_telemetry` then takes: a
// refresh asks for the next things' values while it reads a thing's reply. Only for a thing whose class's
// state types are known, so that the values are never asked for before a request for the types that fails.
boost::asio::awaitable<ClientResult<AskedReply>> ask_state_values(
    const async::Sender<NymeaConnectorRequest>& requests, const Thing& thing);

// The thing's current state values as measurements; none when it yields no measurement. A
// "currentPower" value is replaced by the mean of the samples since the last refresh. With a cache,
// the state types of a class already in it are not asked for again; with `asked_values` (from
// `ask_state_values`, the class in the cache), the values are not asked for again either.
boost::asio::awaitable<boost::system::result<std::optional<common::AssetSnapshot>, std::string>>
fetch_thing_telemetry(const json::Uuid& asset_id, const async::Sender<NymeaConnectorRequest>& requests,
                      const Thing& thing, const ThingClass& thing_class, const PowerAverager& averager,
                      common::AssetKind asset_kind, StateTypeCache* state_types = nullptr,
                      ClientResult<AskedReply>* asked_values = nullptr);

}  // namespace vandrel::nymea
