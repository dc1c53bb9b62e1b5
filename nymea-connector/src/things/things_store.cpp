/*
 * Runs one refresh of the things store against nymead, and loads and saves the store's snapshot
 * file. A Refresh object holds the state of one run, and its members are filled in the order `run`
 * calls its steps. The run fetches the root meter, the things, their classes, the asset
 * identifiers and the HEMS configs. It then compares the things with the store's snapshot and puts
 * the created, changed and removed assets, the EMS gateway asset and each thing's telemetry on the
 * forward channel. Last it resets the power averager's samples and replaces and writes the
 * snapshot. Things whose class was not fetched are never published and are left out of the new
 * snapshot. File reads and writes run through `run_blocking`, off the coroutine's thread.
 */
#include "things/things_store.hpp"

#include "async/blocking.hpp"
#include "file/atomic_file.hpp"
#include "file/text_file.hpp"
#include "json/enum_table.hpp"
#include "log/log.hpp"
#include "nymea_log_targets.hpp"
#include "things/asset_builder.hpp"
#include "things/asset_config_lookup.hpp"
#include "things/hems_configs.hpp"
#include "things/interface_to_assetkind.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <unordered_set>
#include <utility>

namespace vandrel::nymea {

namespace {

using common::AssetChangeType;

std::string name_or_unnamed(const Thing& thing) {
    return thing.name.value_or("unnamed");
}

std::string id_text(const json::Uuid& id) {
    return json::uuid_to_string(id);
}

// Only the first EMS configuration's priority lists are used, with thing ids mapped to asset ids.
// Without any configuration the lists stay default-built. Without a cloud configuration the three
// cloud flags keep their defaults.
common::Asset ems_gateway_asset(const json::Uuid& id, const HemsConfigs& configs,
                                const AssetIdentifierMap& identifiers) {
    common::EmsConfig ems;
    if (!configs.ems_configurations.empty()) {
        const EmsConfiguration& first = configs.ems_configurations.front();
        auto mapped = [&](const std::optional<std::vector<json::Uuid>>& ids) {
            // An absent list becomes an empty one, so the gateway asset never tells "absent" from
            // "empty" apart.
            return ids ? map_thing_ids_to_asset_ids(*ids, identifiers) : std::vector<json::Uuid>();
        };
        ems.pv_surplus_priolist = mapped(first.pv_surplus_priolist);
        ems.default_pv_surplus_priolist = mapped(first.default_pv_surplus_priolist);
        ems.limit_priolist = mapped(first.limit_priolist);
        ems.default_limit_priolist = mapped(first.default_limit_priolist);
    }
    ems.houshold_phase_limit = configs.houshold_phase_limit;
    if (configs.cloud_configuration) {
        ems.cloud_connection_enabled = configs.cloud_configuration->cloud_enabled;
        ems.energy_monitoring_enabled = configs.cloud_configuration->energy_monitoring_enabled;
        ems.research_data_enabled = configs.cloud_configuration->research_data_enabled;
    }
    if (const auto& dev = configs.dev_config_pv_surplus) {
        ems.dev_config_pv_surplus = common::DevConfigPvSurplusConfig{dev->filter_time_constant,
                                                                     dev->phase_change_timeout,
                                                                     dev->post_switch_timeout,
                                                                     dev->pid_kp,
                                                                     dev->pid_ki,
                                                                     dev->pid_kd,
                                                                     dev->pid_setpoint,
                                                                     dev->battery_power_margin,
                                                                     dev->battery_power_rate_limit};
    }
    common::Asset asset;
    asset.id = id;
    asset.kind = common::AssetKind::Gateway;
    asset.label = "EMS Gateway";
    asset.config = common::AssetConfig{std::move(ems)};
    return asset;
}

// Wraps one asset change as an event message. Deletions are sent through this directly, not
// through `publish_asset_changed`.
common::OutboundMessage asset_change(AssetChangeType type, common::Asset asset) {
    return common::OutboundMessage::event(
        common::EventPayload{common::AssetChangeEvent{type, std::move(asset)}});
}

// A thing that leaves the cloud's view: its asset by identifier, as a removed thing's asset.
struct Departure {
    // The thing's own id: for a removed thing it is the snapshot key, for a replaced one the
    // still-present thing.
    json::Uuid thing_id;
    // The identifier recorded for the thing in the snapshot, or the thing id itself when none was
    // recorded.
    json::Uuid asset_id;
    // The thing is still there, under a new asset identifier.
    bool replaced = false;
};

using AssetHolders = std::unordered_map<json::Uuid, json::Uuid, UuidHash>;

// `created` and `changed` point into `Refresh::things_`. They are valid only until
// `rebuild_and_save` moves those things into the snapshot, and only while `things_` is not
// resized.
struct ThingsDiff {
    std::vector<const Thing*> created;
    std::vector<const Thing*> changed;
    std::vector<Departure> removed;
    // Asset id -> the first thing of this refresh (with a known class) that holds it. Such an asset lives
    // on whatever became of the thing that held it before.
    AssetHolders held;
};

// State of one refresh, built by `refresh_things_store` for a single `run`. Each step reads what
// the earlier steps stored in the members.
class Refresh {
  public:
    Refresh(ThingsStore& store, async::UnboundedSender<common::OutboundMessage> forward,
            async::Sender<NymeaConnectorRequest> requests, std::shared_ptr<PowerAverager> averager)
        : store_(store),
          forward_(std::move(forward)),
          requests_(std::move(requests)),
          averager_(std::move(averager)) {}

    // The order is needed. The classes must be known before the identifiers, and the identifiers
    // before the diff and every publication. Telemetry goes before `reset_samples`, so the power
    // means cover the samples since the last refresh. `rebuild_and_save` comes last because it
    // moves `things_` away. Only the fetch of the things, the fetch of their classes and the
    // publishing of a created asset end the run early; every other failure is logged and the run
    // goes on.
    boost::asio::awaitable<TextResult> run(json::Uuid server_uuid) {
        co_await fetch_root_meter_id();
        auto things = co_await fetch_things(requests_);
        if (!things) {
            co_return failed("Error fetching things from Nymea: " + things.error().to_string());
        }
        things_ = std::move(*things);
        // An empty reply leaves the snapshot and its file as they were, so no removals are
        // published for it.
        if (things_.empty()) {
            log::info(kThingsStoreTarget, "No things found in Nymea. Don't update things store.");
            co_return TextResult();
        }
        auto classes = co_await fetch_thing_classes(requests_, distinct_class_ids());
        if (!classes) {
            co_return failed("Error fetching thing classes from Nymea: " + classes.error().to_string());
        }
        // When a class id comes back twice, the later class replaces the earlier.
        for (auto& thing_class : *classes) {
            const json::Uuid id = thing_class.id;
            classes_.insert_or_assign(id, std::move(thing_class));
        }
        // Computed before `end_refresh`, so the name cache still holds the previous refresh's
        // names while the identifiers are computed.
        identifiers_ = compute_asset_identifiers(things_, server_uuid, classes_, &store_.asset_names);
        store_.asset_names.end_refresh();
        hems_ = co_await fetch_all_hems_configs(requests_);
        const ThingsDiff diff = compare_with_snapshot();

        // A failure here skips every later step, including the snapshot save. The things not yet
        // in the snapshot are then announced again on the next refresh.
        if (auto published = publish_created(diff.created); !published) {
            co_return published;
        }
        publish_changed(diff.changed);
        publish_removed(diff.removed, diff.held);
        publish_ems_gateway(ems_gateway_id(server_uuid));
        co_await publish_telemetry();
        co_await averager_->reset_samples();
        co_await rebuild_and_save();
        log::info(kThingsStoreTarget, "Asset update complete. {} assets & telemetry published",
                  things_.size());
        co_return TextResult();
    }

  private:
    static TextResult failed(std::string text) {
        return TextResult(boost::system::in_place_error, std::move(text));
    }

    // Never fails the refresh: on an error or a missing root meter, `root_meter_id_` stays empty.
    // That empty value later reaches both the asset kind and `build_asset`.
    boost::asio::awaitable<void> fetch_root_meter_id() {
        auto root = co_await fetch_root_meter(requests_);
        if (!root) {
            const std::string text = "Error fetching root meter from Nymea: " + root.error().to_string();
            log::warn(kThingsStoreTarget, "Could not fetch root meter from Nymea ({}), continuing without it",
                      text);
        } else if (*root) {
            root_meter_id_ = **root;
            log::info(kThingsStoreTarget, "Root meter thing ID: {}", id_text(*root_meter_id_));
        } else {
            log::warn(
                kThingsStoreTarget,
                "No root meter configured in Nymea \u2014 energymeter things will not be mapped to NtpEl");
        }
    }

    // Keeps the order in which each class id is first seen, and asks for each class only once.
    std::vector<json::Uuid> distinct_class_ids() const {
        std::vector<json::Uuid> ids;
        std::unordered_set<json::Uuid, UuidHash> seen;
        for (const auto& thing : things_) {
            if (seen.insert(thing.thing_class_id).second) {
                ids.push_back(thing.thing_class_id);
            }
        }
        return ids;
    }

    // Null for a thing whose class was missing from the classes reply. Callers skip such things,
    // except `asset_of` and `publish_thing_telemetry`, which are only handed things with a class.
    const ThingClass* class_of(const Thing& thing) const {
        auto found = classes_.find(thing.thing_class_id);
        return found == classes_.end() ? nullptr : &found->second;
    }

    json::Uuid asset_id_of(const Thing& thing) const { return translate_thing_id(thing.id, identifiers_); }

    // Asset identifiers follow serial numbers, not thing ids: a thing re-paired under a new id, or two
    // things that trade identities, hold assets the cloud already has. Such an asset is announced once,
    // as updated, and the thing that held it before does not take it away with it.
    ThingsDiff compare_with_snapshot() const {
        // Example: the snapshot has thing a1 with asset X, and nymead now has a new thing b1 that
        // also resolves to X, while a1 is gone. Then `held[X]` is b1, and b1 goes to `changed`
        // because X is among the stored assets. Departure{a1, X} is also listed, and
        // `publish_removed` keeps X because b1 holds it.
        ThingsDiff diff;
        std::unordered_set<json::Uuid, UuidHash> fetched;
        for (const auto& thing : things_) {
            fetched.insert(thing.id);
            if (class_of(thing)) {
                // `try_emplace` keeps the first holder when two things resolve to one asset.
                diff.held.try_emplace(asset_id_of(thing), thing.id);
            }
        }
        std::unordered_set<json::Uuid, UuidHash> stored_assets;
        for (const auto& [thing_id, stored] : store_.snapshot) {
            // A snapshot entry without a recorded identifier counts as holding the asset named by
            // its thing id.
            stored_assets.insert(stored.nymea_gateway_asset_identifier.value_or(thing_id));
        }
        // Each thing of a refresh has an identifier of its own, so an asset is announced at most once.
        auto announce_arrival = [&](const Thing& thing, const json::Uuid& asset_id) {
            (stored_assets.contains(asset_id) ? diff.changed : diff.created).push_back(&thing);
        };
        for (const auto& thing : things_) {
            if (!class_of(thing)) {
                continue;
            }
            const json::Uuid asset_id = asset_id_of(thing);
            auto stored = store_.snapshot.find(thing.id);
            if (stored == store_.snapshot.end()) {
                log::debug(kThingsStoreTarget, "New thing detected: {} ({})", id_text(thing.id),
                           name_or_unnamed(thing));
                announce_arrival(thing, asset_id);
                continue;
            }
            // An asset identifier that moved (a thing it names gained a serial number, say) is a
            // new asset to the cloud: the old one goes, the new one comes.
            const auto& old_asset_id = stored->second.nymea_gateway_asset_identifier;
            // Example: thing T was stored with X and now resolves to Y. Y is announced, as created
            // unless some stored entry held Y, and Departure{T, X, replaced} is listed. An entry
            // with no recorded identifier skips this branch and is only compared by fingerprint.
            if (old_asset_id && *old_asset_id != asset_id) {
                log::info(kThingsStoreTarget, "Asset identifier of thing {} changed from {} to {}",
                          id_text(thing.id), id_text(*old_asset_id), id_text(asset_id));
                announce_arrival(thing, asset_id);
                diff.removed.push_back(Departure{thing.id, *old_asset_id, true});
                continue;
            }
            // Same thing, same asset: it is announced only when the stored fingerprint differs
            // from the current one.
            if (stored->second.fingerprint != thing_fingerprint(thing)) {
                log::debug(kThingsStoreTarget, "Thing changed: {} ({})", id_text(thing.id),
                           name_or_unnamed(thing));
                diff.changed.push_back(&thing);
            }
        }
        // Removal depends only on the thing id being absent from the fetch, whether or not the
        // thing had a class.
        for (const auto& [thing_id, stored] : store_.snapshot) {
            if (!fetched.contains(thing_id)) {
                log::debug(kThingsStoreTarget, "Thing removed: {}", id_text(thing_id));
                diff.removed.push_back(
                    Departure{thing_id, stored.nymea_gateway_asset_identifier.value_or(thing_id)});
            }
        }
        return diff;
    }

    // Precondition: the thing's class is known, since `*class_of(thing)` is dereferenced
    // unchecked.
    common::Asset asset_of(const Thing& thing) const {
        const json::Uuid asset_id = asset_id_of(thing);
        return build_asset(thing, *class_of(thing), asset_id,
                           find_asset_config(thing.id, hems_, identifiers_), root_meter_id_);
    }

    // Stops at the first failed publication and returns it. The assets before it have already been
    // sent.
    TextResult publish_created(const std::vector<const Thing*>& created) const {
        for (const Thing* thing : created) {
            log::info(kThingsStoreTarget, "Publishing AssetCreated for new thing/asset: {} -> {} ({})",
                      id_text(thing->id), id_text(asset_id_of(*thing)), name_or_unnamed(*thing));
            if (auto published = publish_asset_changed(asset_of(*thing), AssetChangeType::Created, forward_);
                !published) {
                return published;
            }
        }
        return {};
    }

    // A failed update is logged and the loop goes on with the next thing.
    void publish_changed(const std::vector<const Thing*>& changed) const {
        for (const Thing* thing : changed) {
            log::info(kThingsStoreTarget, "Publishing AssetUpdated for modified thing/asset: {} -> {} ({})",
                      id_text(thing->id), id_text(asset_id_of(*thing)), name_or_unnamed(*thing));
            if (auto published = publish_asset_changed(asset_of(*thing), AssetChangeType::Updated, forward_);
                !published) {
                log::error(kThingsStoreTarget, "Failed to publish AssetUpdated for thing {}: {}",
                           id_text(thing->id), published.error());
            }
        }
    }

    // `deleted` makes two departures that carry one asset id send a single Deleted. A held asset
    // sends none at all. The deletion message carries only the id, with kind Misc.
    void publish_removed(const std::vector<Departure>& removed, const AssetHolders& held) const {
        std::unordered_set<json::Uuid, UuidHash> deleted;
        for (const auto& departure : removed) {
            const std::string thing_id = id_text(departure.thing_id);
            const std::string asset_id = id_text(departure.asset_id);
            if (!departure.replaced) {
                log::warn(kThingsStoreTarget, "Thing removed: {} (gateway asset id: {})", thing_id, asset_id);
            }
            // Deleting an asset that a thing still holds would send that thing's telemetry nowhere.
            if (auto holder = held.find(departure.asset_id); holder != held.end()) {
                log::info(kThingsStoreTarget, "Keeping asset {} of thing {}: thing {} holds it now", asset_id,
                          thing_id, id_text(holder->second));
                continue;
            }
            if (!deleted.insert(departure.asset_id).second) {
                continue;
            }
            if (departure.replaced) {
                log::info(kThingsStoreTarget, "Withdrawing asset {} of thing {}: its identifier changed",
                          asset_id, thing_id);
            }
            common::Asset asset;
            asset.id = departure.asset_id;
            asset.kind = common::AssetKind::Misc;
            if (auto sent = forward_.send(asset_change(AssetChangeType::Deleted, std::move(asset))); !sent) {
                log::error(kThingsStoreTarget,
                           "Failed to send AssetRemoved event for thing {} (gateway asset {}): {}", thing_id,
                           asset_id, sent.error().to_string());
            }
        }
    }

    // Created on this store's first publication and Updated afterwards. The flag is set before the
    // send, whatever the send's outcome.
    void publish_ems_gateway(const json::Uuid& gateway_id) {
        auto type = store_.ems_gateway_published ? AssetChangeType::Updated : AssetChangeType::Created;
        store_.ems_gateway_published = true;
        if (auto published =
                publish_asset_changed(ems_gateway_asset(gateway_id, hems_, identifiers_), type, forward_);
            !published) {
            log::error(kThingsStoreTarget, "Failed to publish EMS gateway asset: {}", published.error());
        }
    }

    // The state values of the next things are asked for while a thing's reply is read, up to this many
    // requests ahead: a round trip per thing would cost more than the reply's reading. The window stays
    // below the room of the request channels, so that asking ahead never waits on a full queue.
    static constexpr std::size_t kValuesAskedAhead = 16;

    // `ahead` holds the replies for `known[next]` up to, but not including, `known[asked_up_to]`.
    // Asking stops at the first thing whose class is not cached yet, so that thing gets no asked
    // reply and fetches its types and values itself. Example with things A1, A2, B1 of classes A
    // and B: A1 is fetched alone and caches A. At next=1, A2's values are asked, and B1 stops the
    // asking. At next=2, B1 is fetched alone.
    boost::asio::awaitable<void> publish_telemetry() {
        StateTypeCache state_types;
        std::vector<const Thing*> known;
        for (const auto& thing : things_) {
            if (class_of(thing)) {
                known.push_back(&thing);
            }
        }
        // Replies asked ahead, for the things from `next` on, in fetch order.
        std::deque<ClientResult<AskedReply>> ahead;
        std::size_t asked_up_to = 0;
        for (std::size_t next = 0; next < known.size(); ++next) {
            // When `ahead` ran empty, `asked_up_to` may lag one behind `next`. Lifting it keeps a
            // thing's values from being asked twice.
            asked_up_to = std::max(asked_up_to, next);
            // A thing of a class whose state types are not known yet is asked for in its turn: its values
            // must not go before the types, whose request may fail.
            while (asked_up_to < known.size() && ahead.size() < kValuesAskedAhead &&
                   state_types.contains(known[asked_up_to]->thing_class_id)) {
                auto asked = co_await ask_state_values(requests_, *known[asked_up_to]);
                ahead.push_back(std::move(asked));
                ++asked_up_to;
            }
            std::optional<ClientResult<AskedReply>> asked;
            if (!ahead.empty()) {
                asked.emplace(std::move(ahead.front()));
                ahead.pop_front();
            }
            // The reply taken from `ahead` is always the one for `known[next]`, since both advance
            // in fetch order.
            co_await publish_thing_telemetry(*known[next], state_types, asked ? &*asked : nullptr);
        }
    }

    // A thing's failure is logged and skipped, so one bad thing never stops the telemetry of the
    // others.
    boost::asio::awaitable<void> publish_thing_telemetry(const Thing& thing, StateTypeCache& state_types,
                                                         ClientResult<AskedReply>* asked_values) {
        const ThingClass* thing_class = class_of(thing);
        // A thing is marked as the root meter only when a root meter id was fetched and equals
        // this thing's id.
        const auto kind =
            interfaces_to_asset_kind(thing_class->interfaces, root_meter_id_ && *root_meter_id_ == thing.id);
        const json::Uuid asset_id = asset_id_of(thing);
        auto telemetry = co_await fetch_thing_telemetry(asset_id, requests_, thing, *thing_class, *averager_,
                                                        kind, &state_types, asked_values);
        if (!telemetry) {
            log::error(kThingsStoreTarget, "Failed to fetch telemetry for thing {}: {}", id_text(thing.id),
                       telemetry.error());
            co_return;
        }
        // A thing that yields no measurement sends nothing.
        if (!*telemetry) {
            co_return;
        }
        log::debug(kThingsStoreTarget, "Sending telemetry of thing {} (asset {}) with {} measurements",
                   id_text(thing.id), id_text(asset_id), (*telemetry)->measurements.size());
        if (auto sent = forward_.send(common::OutboundMessage::telemetry(std::move(**telemetry))); !sent) {
            log::error(kThingsStoreTarget, "Failed to send initial telemetry for thing {}: {}",
                       id_text(thing.id), sent.error().to_string());
        }
    }

    // After this step the elements of `things_` are moved-from. The diff's pointers and `asset_of`
    // must not be used any more.
    boost::asio::awaitable<void> rebuild_and_save() {
        store_.snapshot.clear();
        // The fetched things are not needed any more: they move into the snapshot.
        for (auto& thing : things_) {
            if (class_of(thing)) {
                const json::Uuid id = thing.id;
                const json::Uuid asset_id = asset_id_of(thing);
                store_.snapshot.insert_or_assign(id, make_stored_thing(std::move(thing), asset_id));
            }
        }
        // Counts every fetched thing, including those without a class that were left out of the
        // snapshot.
        log::debug(kThingsStoreTarget, "Snapshot updated with {} things", things_.size());
        // A failed write still leaves the in-memory snapshot new, so the next refresh compares
        // against it.
        auto saved = co_await save_things_snapshot(store_, store_.snapshot);
        if (!saved) {
            log::error(kThingsStoreTarget,
                       "Failed to persist things snapshot to {}: {} \u2014 in-memory snapshot is up-to-date, "
                       "continuing",
                       store_.path.string(), saved.error());
        }
    }

    ThingsStore& store_;
    async::UnboundedSender<common::OutboundMessage> forward_;
    async::Sender<NymeaConnectorRequest> requests_;
    std::shared_ptr<PowerAverager> averager_;
    std::optional<json::Uuid> root_meter_id_;
    std::vector<Thing> things_;
    ThingClassMap classes_;
    AssetIdentifierMap identifiers_;
    HemsConfigs hems_;
};

}  // namespace

// The same server UUID gives the same id on every run. The compact layout fixes the key order and
// spacing, so the text named is always the same.
json::Uuid ems_gateway_id(const json::Uuid& server_uuid) {
    json::Writer writer(json::Layout::compact());
    writer.begin_object();
    writer.key("nymea_server_uuid");
    writer.string(id_text(server_uuid));
    writer.key("role");
    writer.string("ems-gateway");
    writer.end_object();
    return oid_name_uuid(writer.finish().value());
}

boost::asio::awaitable<ThingsStore> init_things_store(std::filesystem::path path) {
    log::info(kThingsStoreTarget, "Initializing things store from snapshot...");
    // A fresh store has no snapshot and has not yet published the gateway asset, so its first
    // refresh sends the gateway as Created.
    ThingsStore store{path, {}, false};
    struct ::stat status {};
    // Any `stat` failure, not only a missing file, is treated as "no file yet".
    if (::stat(path.c_str(), &status) != 0) {
        log::info(kThingsStoreTarget, "Things store file does not exist yet: {}", path.string());
        log::info(kThingsStoreTarget, "Loaded previous things snapshot with {} things", 0);
        co_return store;
    }
    // A file that cannot be used is left for the next save to replace: the refreshes must go on.
    using ReadResult = boost::system::result<std::string, std::string>;
    // Named before the co_await: g++ 12 may destroy a capturing lambda of the awaited expression twice.
    auto reader = [path] {
        auto read = file::read_utf8_file(path);
        return read ? ReadResult(boost::system::in_place_value, std::move(*read))
                    : ReadResult(boost::system::in_place_error, read.error().message());
    };
    // Preset to an error, so that if `run_blocking` throws, `text` stays an error and the store
    // starts empty.
    ReadResult text(boost::system::in_place_error, std::string("background task failed"));
    try {
        auto read = co_await async::run_blocking(std::move(reader));
        text = std::move(read);
    } catch (const std::exception&) {
        // No thread could be started for the read: the store starts empty, as for a bad file.
    }
    if (!text) {
        log::error(kThingsStoreTarget, "Failed to read things store file {}: {}", path.string(),
                   text.error());
        co_return store;
    }
    // Only a successful parse replaces the empty snapshot, so a partly bad file contributes
    // nothing.
    auto snapshot = load_things_snapshot(*text);
    if (!snapshot) {
        log::error(kThingsStoreTarget, "Failed to deserialize things from {}: {}", path.string(),
                   snapshot.error().to_string());
        co_return store;
    }
    log::info(kThingsStoreTarget, "Loaded {} things from store", snapshot->things.size());
    store.snapshot = std::move(snapshot->things);
    log::info(kThingsStoreTarget, "Loaded previous things snapshot with {} things", store.snapshot.size());
    co_return store;
}

// Serializes on the calling coroutine, then writes on a blocking thread. The lambda owns its own
// path and text.
boost::asio::awaitable<TextResult> save_things_snapshot(const ThingsStore& store, const SnapshotMap& things) {
    std::string text = serialize_things_snapshot(things);
    using WriteResult = boost::system::result<void, std::string>;
    auto write = [path = store.path, text = std::move(text)]() -> WriteResult {
        auto written = file::write_file_atomically(path, text);
        if (!written) {
            return WriteResult(boost::system::in_place_error, written.error().message());
        }
        return {};
    };
    WriteResult written(boost::system::in_place_error, std::string("background task failed"));
    try {
        auto done = co_await async::run_blocking(std::move(write));
        written = std::move(done);
    } catch (const std::exception&) {
        // No thread could be started for the write: reported like a failed write, retried next refresh.
    }
    if (!written) {
        const std::string error = written.error();
        log::error(kThingsStoreTarget, "Failed to write things store to {}: {}", store.path.string(), error);
        // The caller gets the error text with a prefix, and it has already been logged here.
        co_return TextResult(boost::system::in_place_error, "Failed to write things store: " + error);
    }
    log::info(kThingsStoreTarget, "Saved {} things to store", things.size());
    co_return TextResult();
}

// Takes the server UUID out of the cell within a block, so the value read out of the cell is
// copied before the refresh starts.
boost::asio::awaitable<TextResult> refresh_things_store(
    ThingsStore& store, async::UnboundedSender<common::OutboundMessage> forward,
    async::Sender<NymeaConnectorRequest> requests, std::shared_ptr<PowerAverager> averager,
    std::shared_ptr<ServerUuidCell> server_uuid_cell) {
    std::optional<json::Uuid> server_uuid;
    {
        auto cell = co_await server_uuid_cell->read();
        server_uuid = *cell;
    }
    // Identifiers and the gateway id are named after the server: without it nothing can be named,
    // and the next trigger tries again.
    if (!server_uuid) {
        co_return TextResult(
            boost::system::in_place_error,
            std::string("No nymea server UUID yet (the handshake has not stored it); nothing refreshed"));
    }
    Refresh refresh(store, std::move(forward), std::move(requests), std::move(averager));
    auto result = co_await refresh.run(*server_uuid);
    co_return result;
}

}  // namespace vandrel::nymea
