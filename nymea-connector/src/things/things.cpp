/*
 * Fetches what the things code needs from nymead and turns it into cloud messages: the root meter
 * id, the list of things, their classes, and a telemetry snapshot per thing built from its state
 * values. Each fetch goes through request_reply or the two-step ask_params/reply_record exchange,
 * so every failure comes back as a client error or a text. fetch_thing_telemetry joins state
 * types, cached per class id when a cache is passed, with the values. It takes each value's signal
 * kind from the asset kind and replaces the instant currentPower with the mean the PowerAverager
 * holds.
 */
#include "things/things.hpp"

#include "json/enum_table.hpp"
#include "log/log.hpp"
#include "nymea/state_type.hpp"
#include "nymea_log_targets.hpp"
#include "things/asset_identifier.hpp"
#include "things/name_to_signalkind.hpp"
#include "things/request_exchange.hpp"
#include "things/unit_to_quantity.hpp"

#include <chrono>
#include <unordered_map>
#include <utility>

namespace vandrel::nymea {

boost::asio::awaitable<ClientResult<std::optional<json::Uuid>>> fetch_root_meter(
    const async::Sender<NymeaConnectorRequest>& requests) {
    auto reply = co_await request_reply<GetRootMeter>(requests, "Energy.GetRootMeter");
    if (!reply) {
        co_return reply.error();
    }
    // An absent root meter is a success carrying no id.
    co_return reply->root_meter_thing_id;
}

boost::asio::awaitable<ClientResult<std::vector<Thing>>> fetch_things(
    const async::Sender<NymeaConnectorRequest>& requests) {
    auto reply = co_await request_reply<GetThings>(requests, "Integrations.GetThings");
    if (!reply) {
        co_return reply.error();
    }
    // A missing list and an empty one both give an empty vector, not an error.
    if (!reply->things || reply->things->empty()) {
        log::warn(kThingsTarget, "No things found in Nymea");
        co_return std::vector<Thing>();
    }
    log::info(kThingsTarget, "Fetched {} things from Nymea", reply->things->size());
    co_return std::move(*reply->things);
}

boost::asio::awaitable<ClientResult<std::vector<ThingClass>>> fetch_thing_classes(
    const async::Sender<NymeaConnectorRequest>& requests, const std::vector<json::Uuid>& class_ids) {
    nlohmann::json ids = nlohmann::json::array();
    for (const auto& id : class_ids) {
        ids.push_back(json::uuid_to_string(id));
    }
    nlohmann::json params = {{"thingClassIds", std::move(ids)}};
    auto reply =
        co_await request_reply<GetThingClasses>(requests, "Integrations.GetThingClasses", std::move(params));
    if (!reply) {
        co_return reply.error();
    }
    // A reply without a class list gives an empty vector.
    co_return std::move(reply->thing_classes).value_or(std::vector<ThingClass>());
}

TextResult publish_asset_changed(common::Asset asset, common::AssetChangeType change_type,
                                 const async::UnboundedSender<common::OutboundMessage>& forward) {
    // The id and type name are taken before the asset is moved into the event, for the log and
    // error texts.
    const std::string asset_id = json::uuid_to_string(asset.id);
    const std::string_view type_name = json::variant_name(change_type);
    log::debug(kThingsTarget, "Publishing AssetChanged event for thing {} with action {}", asset_id,
               type_name);
    auto sent = forward.send(common::OutboundMessage::event(
        common::EventPayload{common::AssetChangeEvent{change_type, std::move(asset)}}));
    // A failed send becomes a text error; nothing is retried.
    if (!sent) {
        return TextResult(boost::system::in_place_error,
                          fmt::format("Failed to send event {} for thing {}: {}", type_name, asset_id,
                                      sent.error().to_string()));
    }
    return {};
}

// Only queues the GetStateValues request; the caller takes the reply later, which lets the result
// be passed to fetch_thing_telemetry as asked_values.
boost::asio::awaitable<ClientResult<AskedReply>> ask_state_values(
    const async::Sender<NymeaConnectorRequest>& requests, const Thing& thing) {
    nlohmann::json value_params = {{"thingId", json::uuid_to_string(thing.id)}};
    auto asked = co_await ask_params(requests, "Integrations.GetStateValues", std::move(value_params));
    co_return asked;
}

boost::asio::awaitable<boost::system::result<std::optional<common::AssetSnapshot>, std::string>>
fetch_thing_telemetry(const json::Uuid& asset_id, const async::Sender<NymeaConnectorRequest>& requests,
                      const Thing& thing, const ThingClass& thing_class, const PowerAverager& averager,
                      common::AssetKind asset_kind, StateTypeCache* state_types,
                      ClientResult<AskedReply>* asked_values) {
    using Result = boost::system::result<std::optional<common::AssetSnapshot>, std::string>;
    const std::string thing_id = json::uuid_to_string(thing.id);

    std::vector<StateType> fetched_types;
    const std::vector<StateType>* types = nullptr;
    // With a cache, a class's state types are fetched once and reused for every later thing of
    // that class.
    if (state_types) {
        if (auto cached = state_types->find(thing.thing_class_id); cached != state_types->end()) {
            types = &cached->second;
        }
    }
    if (!types) {
        nlohmann::json type_params = {{"thingClassId", json::uuid_to_string(thing.thing_class_id)}};
        auto reply = co_await request_reply<GetStateTypes>(requests, "Integrations.GetStateTypes",
                                                           std::move(type_params));
        if (!reply) {
            co_return Result(boost::system::in_place_error,
                             fmt::format("Error fetching state types for thing {}: {}", thing_id,
                                         reply.error().to_string()));
        }
        // On a miss, the types go into the cache when there is one, otherwise into the local
        // fetched_types, which lives until the end of this call and keeps types valid.
        auto& kept = state_types ? (*state_types)[thing.thing_class_id] : fetched_types;
        kept = std::move(reply->state_types);
        types = &kept;
    }
    const auto values_failed = [&thing_id](const NymeaClientError& error) {
        return Result(
            boost::system::in_place_error,
            fmt::format("Error fetching state values for thing {}: {}", thing_id, error.to_string()));
    };
    // asked_now owns a request asked here, so the pointer in asked_values stays valid until its
    // reply is taken.
    std::optional<ClientResult<AskedReply>> asked_now;
    if (!asked_values) {
        auto now = co_await ask_state_values(requests, thing);
        asked_now.emplace(std::move(now));
        asked_values = &*asked_now;
    }
    // A request that could not be queued, whether asked ahead or just now, ends with the same
    // values error.
    if (!*asked_values) {
        co_return values_failed(asked_values->error());
    }
    auto values = co_await reply_record<GetStateValues>(**asked_values);
    if (!values) {
        co_return values_failed(values.error());
    }
    // A missing value list is not an error: the thing simply gives no snapshot.
    if (!values->values) {
        co_return std::nullopt;
    }
    log::debug(kThingsTarget, "Thing {} has {} state values", thing_id, values->values->size());

    // Of two state types with one id, the later one counts.
    std::unordered_map<json::Uuid, const StateType*, UuidHash> by_id;
    for (const auto& type : *types) {
        by_id[type.id] = &type;
    }
    std::vector<common::Measurement> measurements;
    for (const auto& state : *values->values) {
        auto found = by_id.find(state.state_type_id);
        // A value whose state type is not among the class's types is dropped.
        if (found == by_id.end()) {
            continue;
        }
        const StateType& type = *found->second;
        const common::SignalKind kind = name_to_signal_kind(type.name, asset_kind);
        // A value that cannot be converted gives no quantity and is dropped below, though its kind
        // is still looked up.
        auto quantity = convert_variant_to_quantity(state.value, type.unit, type.type);
        if (type.name == "currentPower") {
            // The mean since the last refresh tells more than the value of this instant.
            auto average = co_await averager.get_average(thing.id, state.state_type_id);
            // Averaging needs an average, a converted instant value and a unit; if the average
            // does not convert, the instant quantity is kept.
            if (average && quantity && type.unit) {
                if (auto averaged = convert_unit_to_quantity(*type.unit, *average)) {
                    quantity = std::move(averaged);
                }
            }
        }
        if (quantity) {
            measurements.push_back(common::Measurement{type.id, std::nullopt, kind, std::move(*quantity)});
        }
    }
    // When every value was dropped or none was present, there is no snapshot rather than an empty
    // one.
    if (measurements.empty()) {
        co_return std::nullopt;
    }
    common::AssetSnapshot snapshot;
    snapshot.asset_uuid = asset_id;
    // Wall-clock time of this fetch at nanosecond precision, not a time taken from the state
    // values.
    snapshot.timestamp =
        std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    snapshot.measurements = std::move(measurements);
    snapshot.interfaces = thing_class.interfaces;
    co_return std::optional<common::AssetSnapshot>(std::move(snapshot));
}

}  // namespace vandrel::nymea
