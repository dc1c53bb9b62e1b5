// The refresh against the nymead test peer over loopback TCP, through the real nymea client.

#include "things/things_store.hpp"

#include "client_harness.hpp"
#include "log_capture.hpp"
#include "sample_installation.hpp"
#include "temp_directory.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <set>

namespace vandrel::nymea::test {

using vandrel::testing::eventually;
using vandrel::testing::LogCapture;

namespace refresh_test {
namespace {

namespace fs = std::filesystem;
using common::AssetChangeType;
using Json = nlohmann::json;

// Runs the things-store refresh against a test nymead peer that serves a sample installation, and
// checks what the refresh puts on its outbound channel. The RefreshTest fixture loads and serves
// the sample, starts the peer, waits until the client holds a server UUID, then opens a store
// backed by snapshot.json in a temporary directory. Each refresh() call drains the channel into
// Seen records in the order they were sent. Between refreshes the tests change the sample (rename,
// remove, add, change params) or script peer failures and delays. They then assert change types,
// identifiers, telemetry, log lines and the saved snapshot, with a parameterised suite for battery
// identifiers built from class and serial number.
const std::string kWallbox = "5324abb1-8935-59a8-82d2-02022428c439";
const std::string kWallboxPower = "4fcfb368-8e5a-53af-bb22-823d02cd3a6f";
const std::string kHeatPump = "883fb4cc-02a8-5f5d-b191-69be0f4031bf";
const std::string kPv = "83db3b42-4451-5c5a-a0b3-d4022668ab1d";
const std::string kServerUuid = "8468a6e3-b531-5a8f-8cf8-d9da5c3a5427";

// One message of a refresh, reduced to what the tests compare.
struct Seen {
    // Kind tells which fields are filled: a Change carries change and asset, a Telemetry carries
    // only snapshot.
    enum class Kind { Change, Telemetry } kind;
    AssetChangeType change{};
    common::Asset asset;
    common::AssetSnapshot snapshot;
};

// Declaration order matters for teardown: members are destroyed in reverse, so the peer and the
// log capture outlive the client.
class RefreshTest : public ::testing::Test {
  protected:
    // The order is needed: the sample must be served before the peer starts, the client needs the
    // peer's port, and the store is opened only after the server UUID arrived, since a refresh
    // without it ends with an error.
    explicit RefreshTest(ClientOptions options = {}) {
        // value() throws if the sample cannot be loaded, so the fixture fails before any test body
        // runs.
        sample_ = testing::SampleInstallation::load(NYMEAD_PEER_SAMPLE).value();
        testing::serve_sample(peer_, sample_);
        peer_.start();
        client_ = std::make_unique<ClientRun>(peer_.port(), std::move(options));
        EXPECT_TRUE(eventually([&] { return client_->server_uuid().has_value(); }));
        store_ = new_store();
    }
    // Resetting here ends the client run before any member is destroyed, so the client is gone
    // before store_ is destroyed, although store_ is declared after client_.
    ~RefreshTest() override { client_.reset(); }

    // Every call uses the same file, so a second store reads back whatever an earlier store's
    // refresh wrote there.
    ThingsStore new_store() { return client_->run(init_things_store(dir_ / "snapshot.json")); }

    // Runs one refresh and collects what it put on `forward_channel`, in order.
    std::vector<Seen> refresh(ThingsStore& store, std::shared_ptr<ServerUuidCell> cell = nullptr,
                              TextResult* result = nullptr) {
        // The channel is unbounded because nothing reads it until the refresh has returned, so a
        // send never has to wait for the test.
        auto [forward, forwarded] = async::unbounded_channel<common::OutboundMessage>();
        // A caller-supplied cell replaces the client's own, which lets a test refresh with a
        // server UUID cell that was never filled.
        auto done = client_->run(refresh_things_store(store, forward, *client_->requests, client_->averager,
                                                      cell ? cell : client_->uuid_cell));
        // With a result pointer the caller judges the outcome itself; otherwise a failed refresh
        // is a non-fatal failure that prints its error.
        if (result) {
            *result = done;
        } else {
            EXPECT_TRUE(done) << done.error();
        }
        std::vector<Seen> seen;
        // try_receive never waits, so the loop stops once the messages already queued are taken.
        while (auto message = forwarded.try_receive()) {
            // Anything that is not an event is taken to be telemetry holding an AssetSnapshot;
            // std::get throws if a message holds some other alternative.
            if (const auto* event = message->event_payload()) {
                const auto& change = std::get<common::AssetChangeEvent>(event->value);
                seen.push_back(Seen{Seen::Kind::Change, change.change_type, change.asset, {}});
            } else {
                const auto& telemetry = std::get<common::TelemetryPayload>(message->value);
                seen.push_back(
                    Seen{Seen::Kind::Telemetry, {}, {}, std::get<common::AssetSnapshot>(telemetry.value)});
            }
        }
        return seen;
    }

    // The returned pointers point into seen, keep its order and are valid only while seen lives
    // unchanged.
    static std::vector<const Seen*> changes(const std::vector<Seen>& seen, AssetChangeType type) {
        std::vector<const Seen*> found;
        for (const auto& s : seen) {
            if (s.kind == Seen::Kind::Change && s.change == type) {
                found.push_back(&s);
            }
        }
        return found;
    }

    // The EMS gateway has no thing behind it (a modbus gateway thing is of kind gateway as well).
    static bool is_ems_gateway(const common::Asset& asset) {
        // Example: a modbus gateway thing has kind Gateway but carries a thing_config, so it ranks
        // as an ordinary thing.
        return asset.kind == common::AssetKind::Gateway && !asset.thing_config;
    }

    // Created*, Updated*, Deleted*, the gateway, then telemetry only.
    static void expect_part_order(const std::vector<Seen>& seen) {
        // The change type cast to int serves as the rank, so Created, Updated and Deleted must
        // rank below 3 in that order; the gateway's own change type is ignored. Example: Created,
        // Created, Updated, gateway, telemetry gives 0, 0, 1, 3, 4 and passes, while a Created
        // after an Updated gives 0 after 1 and fails.
        int stage = 0;
        for (const auto& s : seen) {
            int now = s.kind == Seen::Kind::Telemetry ? 4
                      : is_ems_gateway(s.asset)       ? 3
                                                      : static_cast<int>(s.change);
            // The stage moves on even after a failure, so each out-of-order pair is reported once
            // and the remaining messages are still checked.
            EXPECT_GE(now, stage) << "out of order";
            stage = now;
        }
    }

    // Only change messages are searched and the first match wins; nullptr when no asset has that
    // label.
    static const common::Asset* asset_labelled(const std::vector<Seen>& seen, const std::string& label) {
        for (const auto& s : seen) {
            if (s.kind == Seen::Kind::Change && s.asset.label == label) {
                return &s.asset;
            }
        }
        return nullptr;
    }

    // Follows sample_, so it includes things added or removed by a test before the call.
    std::size_t sample_thing_count() const { return sample_->things().size(); }

    // Sample ids may be written with braces; parsing and printing gives the bare form used in log
    // lines and snapshot keys. Returns an empty string when no thing has that name, which callers
    // use to tell that a thing was removed.
    std::string thing_id_named(const std::string& name) const {
        for (const auto& thing : sample_->things()) {
            if (thing["name"] == name) {
                return json::uuid_to_string(json::parse_uuid(thing["id"].get<std::string>()).value());
            }
        }
        return {};
    }

    LogCapture logs_;
    testing::NymeadPeer peer_;
    std::shared_ptr<testing::SampleInstallation> sample_;
    vandrel::testing::TempDir dir_;
    std::unique_ptr<ClientRun> client_;
    ThingsStore store_;
};

// The first refresh announces everything as created, the second a rename, a removal and an
// addition, and the third only the gateway again.
TEST_F(RefreshTest, ThreeRefreshesAnnounceCreatedUpdatedAndDeletedInOrder) {
    const std::size_t things = sample_thing_count();
    auto first = refresh(store_);
    expect_part_order(first);
    // The gateway has no thing behind it but is announced as an asset, hence one more than the
    // things.
    EXPECT_EQ(changes(first, AssetChangeType::Created).size(), things + 1) << "every thing and the gateway";
    EXPECT_TRUE(changes(first, AssetChangeType::Updated).empty());
    // Taking the last Created relies on the gateway coming after all thing changes, which
    // expect_part_order checks above.
    const auto* gateway = changes(first, AssetChangeType::Created).back();
    EXPECT_TRUE(is_ems_gateway(gateway->asset));
    EXPECT_EQ(gateway->asset.label, "EMS Gateway");
    // The snapshot holds only things; the gateway has no entry.
    EXPECT_EQ(store_.snapshot.size(), things);
    std::ifstream in(store_.path, std::ios::binary);
    // The refresh has already written the file, so loading it proves the store was persisted and
    // not only kept in memory.
    auto saved = load_things_snapshot(std::string(std::istreambuf_iterator<char>(in), {}));
    ASSERT_TRUE(saved) << saved.error().to_string();
    EXPECT_EQ(saved->things.size(), things);

    // While it runs: one thing renamed, one removed, one added.
    const std::string weather = thing_id_named("Roof weather");
    // Read before the second refresh, which drops the entry (checked further down).
    const auto removed_asset =
        *store_.snapshot.at(json::parse_uuid(weather).value()).nymea_gateway_asset_identifier;
    ASSERT_TRUE(sample_->rename_thing(kPv, "Garage roof PV"));
    ASSERT_TRUE(sample_->remove_thing(weather));
    // The class id is the battery class used by kBatteryClass, and no serial param is given.
    ASSERT_TRUE(sample_->add_thing(Json{{"id", "{0d7c5ac2-8e3b-4b59-a1a5-2b3c4d5e6f70}"},
                                        {"thingClassId", "{80761749-4b4c-5a73-8aeb-9691dfcd3f96}"},
                                        {"name", "Second battery"}}));
    auto second = refresh(store_);
    expect_part_order(second);
    auto created = changes(second, AssetChangeType::Created);
    auto updated = changes(second, AssetChangeType::Updated);
    auto deleted = changes(second, AssetChangeType::Deleted);
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0]->asset.label, "Second battery");
    // The gateway is announced as Updated on every refresh after the first, even when nothing
    // about it changed.
    ASSERT_EQ(updated.size(), 2u) << "the renamed thing and the gateway";
    EXPECT_EQ(updated[0]->asset.label, "Garage roof PV");
    EXPECT_TRUE(is_ems_gateway(updated[1]->asset));
    ASSERT_EQ(deleted.size(), 1u);
    // A removed thing no longer exists on the peer, so the deletion can only name the identifier
    // kept in the snapshot.
    EXPECT_EQ(deleted[0]->asset.id, removed_asset) << "a removed thing goes by its stored identifier";
    EXPECT_EQ(deleted[0]->asset.kind, common::AssetKind::Misc);
    // A deletion carries only the identifier and the Misc kind: no label, interfaces or thing
    // configuration.
    EXPECT_FALSE(deleted[0]->asset.label || deleted[0]->asset.interfaces || deleted[0]->asset.thing_config);
    EXPECT_TRUE(logs_->has(log::Level::Warn, "Thing removed: " + weather + " (gateway asset id: " +
                                                 json::uuid_to_string(removed_asset) + ")"));
    EXPECT_FALSE(store_.snapshot.contains(json::parse_uuid(weather).value()));

    // Nothing changed since the second refresh, so the things are not announced again; only the
    // gateway is.
    auto third = refresh(store_);
    EXPECT_TRUE(changes(third, AssetChangeType::Created).empty());
    EXPECT_TRUE(changes(third, AssetChangeType::Deleted).empty());
    ASSERT_EQ(changes(third, AssetChangeType::Updated).size(), 1u);
    EXPECT_TRUE(is_ems_gateway(changes(third, AssetChangeType::Updated)[0]->asset));
}

// Each listed kind must appear among the first refresh's created assets; the failure message
// prints the kind as its number.
TEST_F(RefreshTest, AssetsCarryKindsConfigurationsAndTranslatedIds) {
    auto seen = refresh(store_);
    std::set<common::AssetKind> kinds;
    for (const auto* s : changes(seen, AssetChangeType::Created)) {
        kinds.insert(s->asset.kind);
    }
    using K = common::AssetKind;
    for (K kind : {K::NtpEl, K::Heatpump, K::Pv, K::StorageEl, K::HeatingRod, K::EvCharger, K::DemandEl,
                   K::DemandTh, K::Chiller, K::WeatherStation, K::SourceEl, K::GridSupport, K::Account,
                   K::EpexDataSource, K::Gateway, K::DynamicElectricPricing, K::Misc}) {
        EXPECT_TRUE(kinds.contains(kind)) << static_cast<int>(kind);
    }
    const auto* wallbox = asset_labelled(seen, "Garage wallbox");
    const auto* car = asset_labelled(seen, "Family car");
    ASSERT_TRUE(wallbox && car && wallbox->config);
    // std::get throws if the wallbox's configuration is not a charging configuration, which ends
    // the test with an error.
    const auto& charging = std::get<common::ChargingConfig>(wallbox->config->payload);
    EXPECT_EQ(charging.ev_charger_asset_id, wallbox->id);
    // The charging configuration names both sides by asset identifier, not by thing id.
    EXPECT_EQ(charging.car_asset_id, car->id) << "the car is named by its asset identifier";
    const auto* gateway = changes(seen, AssetChangeType::Created).back();
    const auto& ems = std::get<common::EmsConfig>(gateway->asset.config->payload);
    // The surplus priority list is translated to asset identifiers as well, with the wallbox
    // first.
    EXPECT_EQ(ems.pv_surplus_priolist.front(), wallbox->id);
    EXPECT_EQ(ems.houshold_phase_limit, 25u);
    EXPECT_EQ(ems.cloud_connection_enabled, true);
    // The gateway's identifier is derived from the server UUID alone, so it holds only while the
    // peer serves kServerUuid.
    EXPECT_EQ(gateway->asset.id, ems_gateway_id(json::parse_uuid(kServerUuid).value()));
    // The battery's settings and serial number.
    const auto* battery = asset_labelled(seen, "Home battery");
    ASSERT_TRUE(battery && battery->settings);
    // The identifier comes from the class id and the serial number, not the thing id, which is
    // what lets a re-paired battery keep its asset.
    EXPECT_EQ(battery->id,
              make_asset_identifier(json::parse_uuid("80761749-4b4c-5a73-8aeb-9691dfcd3f96").value(),
                                    "BAT-2024-0042"));
    EXPECT_EQ(std::get<common::BatteryConfig>(battery->config->payload).optimization_enabled, true);
}

// Samples added to the averager replace the instantaneous value in telemetry for one refresh.
TEST_F(RefreshTest, TelemetryCarriesTheAveragedPowerAndClearsTheSamples) {
    const auto wallbox = json::parse_uuid(kWallbox).value();
    const auto power = json::parse_uuid(kWallboxPower).value();
    // Example: samples of 1000, 2000 and 3000 W average to 2000 W, sent as 2.0 kW.
    for (double watts : {1000.0, 2000.0, 3000.0}) {
        client_->run(client_->averager->add_sample(wallbox, power, watts));
    }
    auto seen = refresh(store_);
    const auto* wallbox_asset = asset_labelled(seen, "Garage wallbox");
    ASSERT_TRUE(wallbox_asset);
    std::optional<common::Measurement> measured;
    std::size_t snapshots = 0;
    for (const auto& s : seen) {
        if (s.kind != Seen::Kind::Telemetry) {
            continue;
        }
        ++snapshots;
        if (s.snapshot.asset_uuid == wallbox_asset->id) {
            for (const auto& m : s.snapshot.measurements) {
                if (m.signal_id == power) {
                    measured = m;
                }
            }
        }
    }
    // One telemetry snapshot per thing.
    EXPECT_EQ(snapshots, sample_thing_count()) << "every thing has measurements";
    ASSERT_TRUE(measured);
    EXPECT_EQ(common::quantity_debug(measured->quantity), "Power(Power { quantity: 2.0, unit: KiloWatt })");
    EXPECT_EQ(measured->kind, common::SignalKind::ElectricPowerMinus);
    // After the refresh no average is left for that pair: the samples were used up.
    EXPECT_FALSE(client_->run(client_->averager->get_average(wallbox, power)));

    // Without samples the instantaneous value is sent (7200 W in the sample).
    auto next = refresh(store_);
    for (const auto& s : next) {
        if (s.kind == Seen::Kind::Telemetry && s.snapshot.asset_uuid == wallbox_asset->id) {
            for (const auto& m : s.snapshot.measurements) {
                if (m.signal_id == power) {
                    EXPECT_EQ(common::quantity_debug(m.quantity),
                              "Power(Power { quantity: 7.2, unit: KiloWatt })");
                }
            }
        }
    }
}

// Each HEMS configuration getter fails on its own; the other configurations must still be
// attached.
TEST_F(RefreshTest, AFailingHemsGetterEmptiesOnlyItsPart) {
    peer_.on("Hems.GetBatteryConfigurations", {testing::Reply::failure("Battery service down")});
    peer_.on("Hems.GetUserConfigurations", {testing::Reply::failure("No users")});
    auto seen = refresh(store_);
    EXPECT_TRUE(logs_->has(log::Level::Warn,
                           "fetch_all_hems_configs: GetBatteryConfigurations failed: Response Error: "));
    EXPECT_TRUE(logs_->has(log::Level::Warn,
                           "fetch_all_hems_configs: GetUserConfigurations failed: Response Error: "));
    const auto* battery = asset_labelled(seen, "Home battery");
    const auto* pv = asset_labelled(seen, "Rooftop PV");
    ASSERT_TRUE(battery && pv);
    // The battery loses its configuration because its getter failed, while the PV configuration
    // from a working getter is kept.
    EXPECT_FALSE(battery->config);
    ASSERT_TRUE(pv->config);
    EXPECT_EQ(std::get<common::PvConfig>(pv->config->payload).kw_peak, 9.6);
}

// A second store opened on the same file must pick up the identifiers the first one saved.
TEST_F(RefreshTest, ARestartReadsTheSnapshotBack) {
    const auto first = refresh(store_);
    ASSERT_FALSE(first.empty());
    // The new store reads snapshot.json that the first refresh wrote.
    auto restarted = new_store();
    EXPECT_EQ(restarted.snapshot.size(), sample_thing_count());
    auto seen = refresh(restarted);
    expect_part_order(seen);
    EXPECT_TRUE(changes(seen, AssetChangeType::Deleted).empty());
    auto created = changes(seen, AssetChangeType::Created);
    // The gateway is Created again because the snapshot keeps no entry for it.
    ASSERT_EQ(created.size(), 1u) << "only the gateway: the store is new";
    EXPECT_TRUE(is_ems_gateway(created[0]->asset));
    // Entries read from the file carry no fingerprint, so every known thing is announced again, under
    // the identifier it had.
    auto updated = changes(seen, AssetChangeType::Updated);
    EXPECT_EQ(updated.size(), sample_thing_count());
    std::set<json::Uuid> before;
    for (const auto* s : changes(first, AssetChangeType::Created)) {
        before.insert(s->asset.id);
    }
    // Every re-announced asset must carry an identifier already announced by the first refresh.
    for (const auto* s : updated) {
        EXPECT_TRUE(before.contains(s->asset.id));
    }
}

// A changed identifier used to keep the old fingerprint and go unannounced, so telemetry went to an asset
// the cloud never saw.
TEST_F(RefreshTest, AnIdentifierThatMovesIsAnnouncedAsDeletedAndCreated) {
    // The first refresh fills the store with each thing's identifier.
    refresh(store_);
    // The heating rod is identified by its MAC address.
    std::string rod_id;
    std::string mac_type;
    for (const auto& thing : sample_->things()) {
        if (thing["name"] == "Hot water heating rod") {
            rod_id = thing["id"].get<std::string>();
            // The first param of the heating rod is taken as its MAC address param.
            mac_type = thing["params"][0]["paramTypeId"].get<std::string>();
        }
    }
    ASSERT_FALSE(rod_id.empty());
    const auto rod_uuid = json::parse_uuid(rod_id).value();
    const auto old_asset = *store_.snapshot.at(rod_uuid).nymea_gateway_asset_identifier;
    // A new MAC gives the same thing a new asset identifier.
    ASSERT_TRUE(sample_->set_thing_param(rod_id, mac_type, "00:1a:22:3b:4c:99"));
    auto seen = refresh(store_);
    expect_part_order(seen);
    auto created = changes(seen, AssetChangeType::Created);
    auto deleted = changes(seen, AssetChangeType::Deleted);
    ASSERT_EQ(created.size(), 1u);
    ASSERT_EQ(deleted.size(), 1u);
    EXPECT_EQ(deleted[0]->asset.id, old_asset);
    EXPECT_NE(created[0]->asset.id, old_asset);
    // The snapshot entry stays under the same thing id but now holds the new identifier.
    EXPECT_EQ(created[0]->asset.id, *store_.snapshot.at(rod_uuid).nymea_gateway_asset_identifier);
    // The thing still exists, so this is logged as a withdrawal and not as a removal.
    EXPECT_FALSE(logs_->has(log::Level::Warn, "Thing removed: " + json::uuid_to_string(rod_uuid)));
    EXPECT_TRUE(logs_->has(log::Level::Info, "Withdrawing asset " + json::uuid_to_string(old_asset)));
    // No telemetry may go to the withdrawn identifier.
    for (const auto& s : seen) {
        if (s.kind == Seen::Kind::Telemetry) {
            EXPECT_NE(s.snapshot.asset_uuid, old_asset);
        }
    }
}

// The plug's identifier depends on the heat pump it names, so removing the heat pump gives the
// plug a new asset.
TEST_F(RefreshTest, RemovingAThingMovesTheIdentifierOfAThingThatNamesIt) {
    refresh(store_);
    const auto plug = json::parse_uuid(thing_id_named("Circulation pump plug")).value();
    const auto old_plug_asset = *store_.snapshot.at(plug).nymea_gateway_asset_identifier;
    ASSERT_TRUE(sample_->remove_thing(kHeatPump));
    auto seen = refresh(store_);
    auto deleted = changes(seen, AssetChangeType::Deleted);
    auto created = changes(seen, AssetChangeType::Created);
    ASSERT_EQ(deleted.size(), 2u) << "the heat pump and the plug's old asset";
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0]->asset.label, "Circulation pump plug");
    // The order of the two deletions is not fixed, so either may be the plug's old asset.
    EXPECT_TRUE(deleted[0]->asset.id == old_plug_asset || deleted[1]->asset.id == old_plug_asset);
}

// Batteries are identified by class and serial number, so a battery re-paired under a new thing id, or two
// batteries whose serial numbers trade places, keep assets the cloud already knows. A refresh that saw the
// old thing go and the new one come used to announce such an asset as created and then delete it.
const std::string kBatteryClass = "{80761749-4b4c-5a73-8aeb-9691dfcd3f96}";
const std::string kBatterySerialType = "{9da88fb3-1381-5c65-8907-a1840f620a3a}";
const std::string kHomeBattery = "{c599583a-78d8-57bc-b109-f9fa25e8ead9}";
const std::string kSecondBattery = "{0d7c5ac2-8e3b-4b59-a1a5-2b3c4d5e6f70}";
const std::string kHomeSerial = "BAT-2024-0042";
const std::string kSecondSerial = "BAT-2024-0099";

// Builds a battery thing with one serial param and a name derived from it, e.g. "Battery
// BAT-2024-0099".
Json battery(const std::string& id, const std::string& serial) {
    return Json{{"id", id},
                {"thingClassId", kBatteryClass},
                {"name", "Battery " + serial},
                {"params", Json::array({Json{{"paramTypeId", kBatterySerialType}, {"value", serial}}})}};
}

// The expected lists hold serial numbers and are turned into asset identifiers with the battery
// class, so each case states its outcome in serials.
struct IdentifierCase {
    std::string name;
    // Applied between two refreshes to an installation that holds both batteries.
    std::function<void(testing::SampleInstallation&, ThingsStore&)> change;
    // Serial numbers whose battery assets the second refresh announces, per change type.
    std::vector<std::string> created;
    std::vector<std::string> updated;
    std::vector<std::string> deleted;
};

// Lets gtest print a case by its name instead of its raw bytes.
void PrintTo(const IdentifierCase& c, std::ostream* out) {
    *out << c.name;
}

// Each case gets a fresh peer, client and store from RefreshTest.
class IdentifierReuseTest : public RefreshTest, public ::testing::WithParamInterface<IdentifierCase> {};

TEST_P(IdentifierReuseTest, AnAssetIsAnnouncedOnceAndNeverDeletedWhileAThingHoldsIt) {
    const auto& param = GetParam();
    // The second battery is added before the first refresh, so both batteries' assets are known
    // before the change.
    ASSERT_TRUE(sample_->add_thing(battery(kSecondBattery, kSecondSerial)));
    refresh(store_);
    param.change(*sample_, store_);
    auto seen = refresh(store_);
    expect_part_order(seen);

    // A multiset, so an asset announced twice under one change type fails the comparison.
    auto asset_ids = [](const std::vector<std::string>& serials) {
        std::multiset<std::string> ids;
        for (const auto& serial : serials) {
            ids.insert(
                json::uuid_to_string(make_asset_identifier(json::parse_uuid(kBatteryClass).value(), serial)));
        }
        return ids;
    };
    // The gateway is left out because it is announced on every refresh.
    auto announced = [&](AssetChangeType type) {
        std::multiset<std::string> ids;
        for (const auto* s : changes(seen, type)) {
            if (!is_ems_gateway(s->asset)) {
                ids.insert(json::uuid_to_string(s->asset.id));
            }
        }
        return ids;
    };
    // Example, RePairedUnderANewThingId: the home serial's asset is updated under its new thing,
    // with nothing created or deleted.
    EXPECT_EQ(announced(AssetChangeType::Created), asset_ids(param.created));
    EXPECT_EQ(announced(AssetChangeType::Updated), asset_ids(param.updated));
    EXPECT_EQ(announced(AssetChangeType::Deleted), asset_ids(param.deleted));
    const auto deleted = announced(AssetChangeType::Deleted);
    for (const auto& s : seen) {
        if (s.kind == Seen::Kind::Telemetry) {
            EXPECT_FALSE(deleted.contains(json::uuid_to_string(s.snapshot.asset_uuid)))
                << "telemetry for a deleted asset";
        }
    }
    // Only when the home battery's thing is gone is its removal expected in the log; new batteries
    // are named after their serial and never "Home battery".
    if (thing_id_named("Home battery").empty()) {
        // The removal itself is still reported, whatever becomes of its asset.
        EXPECT_TRUE(logs_->has(log::Level::Warn, "Thing removed: c599583a-78d8-57bc-b109-f9fa25e8ead9"));
    }
}

// The last argument names each instance after its case.
INSTANTIATE_TEST_SUITE_P(
    Batteries, IdentifierReuseTest,
    ::testing::Values(
        IdentifierCase{"RePairedUnderANewThingId",
                       [](testing::SampleInstallation& sample, ThingsStore&) {
                           // Same serial under a new thing id, so the asset identifier stays the
                           // same.
                           ASSERT_TRUE(sample.remove_thing(kHomeBattery));
                           ASSERT_TRUE(sample.add_thing(
                               battery("{6f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9}", kHomeSerial)));
                       },
                       {},
                       {kHomeSerial},
                       {}},
        IdentifierCase{
            "SerialNumbersSwapped",
            [](testing::SampleInstallation& sample, ThingsStore&) {
                // Both serials stay in use, only traded between the two things, so both assets are
                // updated and none is deleted.
                ASSERT_TRUE(sample.set_thing_param(kHomeBattery, kBatterySerialType, kSecondSerial));
                ASSERT_TRUE(sample.set_thing_param(kSecondBattery, kBatterySerialType, kHomeSerial));
            },
            {},
            {kHomeSerial, kSecondSerial},
            {}},
        // The home battery goes; the second battery takes its identifier and a new thing the second's.
        IdentifierCase{"RemovedWhileTheOthersTakeBothIdentifiers",
                       [](testing::SampleInstallation& sample, ThingsStore&) {
                           // Both old identifiers end up held again, so nothing is deleted even
                           // though a thing went.
                           ASSERT_TRUE(sample.remove_thing(kHomeBattery));
                           ASSERT_TRUE(
                               sample.set_thing_param(kSecondBattery, kBatterySerialType, kHomeSerial));
                           ASSERT_TRUE(sample.add_thing(
                               battery("{6f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9}", kSecondSerial)));
                       },
                       {},
                       {kHomeSerial, kSecondSerial},
                       {}},
        // The second battery moves on to a serial number never seen; a new thing takes its old one.
        IdentifierCase{"MovedOnWhileANewThingTakesTheOldIdentifier",
                       [](testing::SampleInstallation& sample, ThingsStore&) {
                           // A serial never seen gives a new asset, created; the old serial's
                           // asset passes to the new thing and is updated.
                           ASSERT_TRUE(
                               sample.set_thing_param(kSecondBattery, kBatterySerialType, "BAT-2025-0777"));
                           ASSERT_TRUE(sample.add_thing(
                               battery("{6f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9}", kSecondSerial)));
                       },
                       {"BAT-2025-0777"},
                       {kSecondSerial},
                       {}},
        // Two entries of one identifier, as a snapshot written before identities were told apart holds.
        IdentifierCase{
            "TwoRemovedThingsOfOneStoredIdentifier",
            [](testing::SampleInstallation& sample, ThingsStore& store) {
                // Both snapshot entries now share one identifier, so two removed things lead to a
                // single deletion of that asset.
                store.snapshot.at(json::parse_uuid(kSecondBattery).value()).nymea_gateway_asset_identifier =
                    store.snapshot.at(json::parse_uuid(kHomeBattery).value()).nymea_gateway_asset_identifier;
                ASSERT_TRUE(sample.remove_thing(kHomeBattery));
                ASSERT_TRUE(sample.remove_thing(kSecondBattery));
            },
            {},
            {},
            {kHomeSerial}},
        IdentifierCase{"PlainRemoval",
                       [](testing::SampleInstallation& sample, ThingsStore&) {
                           // The home battery's asset has no holder left and is deleted.
                           ASSERT_TRUE(sample.remove_thing(kHomeBattery));
                       },
                       {},
                       {},
                       {kHomeSerial}}),
    [](const auto& info) { return info.param.name; });

// A refresh before the handshake stored the server UUID must end with an error, not crash.
TEST_F(RefreshTest, NoServerUuidYetEndsWithAnErrorAndSendsNothing) {
    TextResult result;
    // A fresh cell holds no server UUID, so the refresh must stop before asking the peer anything.
    auto seen = refresh(store_, std::make_shared<ServerUuidCell>(), &result);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find("server UUID"), std::string::npos) << result.error();
    EXPECT_TRUE(seen.empty());
    // No GetThings request reaches the peer within 50 ms.
    EXPECT_FALSE(peer_.wait_for_method("Integrations.GetThings", 0, std::chrono::milliseconds(50)));
    // Nothing is saved on a failed run.
    EXPECT_FALSE(fs::exists(store_.path));
}

TEST_F(RefreshTest, FailedFetchesEndTheRunEarlyAndKeepTheSnapshot) {
    // The first GetThings fails; the second succeeds with a reply that has no things.
    peer_.on("Integrations.GetThings", {testing::Reply::failure("busy"),
                                        testing::Reply::success(Json{{"thingError", "ThingErrorNoError"}})});
    TextResult result;
    auto seen = refresh(store_, nullptr, &result);
    ASSERT_FALSE(result);
    // rfind with position 0 checks that the error starts with this prefix.
    EXPECT_EQ(result.error().rfind("Error fetching things from Nymea: Response Error: ", 0), 0u)
        << result.error();
    EXPECT_TRUE(seen.empty());
    // Then no things at all: success, nothing sent, no file.
    seen = refresh(store_);
    EXPECT_TRUE(seen.empty());
    EXPECT_TRUE(logs_->has(log::Level::Info, "No things found in Nymea. Don't update things store."));
    EXPECT_FALSE(fs::exists(store_.path));
}

// Copies of every sample thing, `copies` of each, under new ids and with the class's default params (no
// serial numbers, so each copy keeps an asset of its own): the things of one class then follow each other.
struct Copy {
    std::string id;
    std::string name;
};
// Ids encode copy and index, e.g. copy 2 of index 5 is "00000002-0000-4000-8000-000000000005"
// named "copy 2 of 5". The originals are read once up front, so copies are never copied again.
std::vector<Copy> add_copies(testing::SampleInstallation& sample, unsigned copies) {
    std::vector<Copy> added;
    const Json originals = sample.things();
    for (unsigned copy = 1; copy <= copies; ++copy) {
        for (std::size_t i = 0; i < originals.size(); ++i) {
            Copy thing{fmt::format("{:08x}-0000-4000-8000-{:012x}", copy, i),
                       fmt::format("copy {} of {}", copy, i)};
            EXPECT_TRUE(sample.add_thing(Json{{"id", "{" + thing.id + "}"},
                                              {"name", thing.name},
                                              {"thingClassId", originals[i]["thingClassId"]}}));
            added.push_back(std::move(thing));
        }
    }
    return added;
}

// The state values of the next things are asked for before a thing's reply is read: each reply still goes
// to its own thing, even when one comes late, and the telemetry keeps the fetch order.
TEST_F(RefreshTest, ValuesAskedAheadReachTheirOwnThingInFetchOrder) {
    const auto copies = add_copies(*sample_, 3);
    // A copy in the middle, so things are fetched both before and after the late reply.
    const Copy& late = copies.at(copies.size() / 2);
    // Only the state values of that one thing fail, and only after 50 ms, so later requests asked
    // ahead are answered first.
    peer_.on("Integrations.GetStateValues",
             {testing::Reply::failure("busy").delayed(std::chrono::milliseconds(50))},
             Json{{"thingId", late.id}});
    auto seen = refresh(store_);
    const auto* late_asset = asset_labelled(seen, late.name);
    ASSERT_TRUE(late_asset);
    std::map<json::Uuid, std::size_t> fetch_order;
    for (const auto* created : changes(seen, AssetChangeType::Created)) {
        // size() is read before the insert, so the indexes run 0, 1, 2 in Created order, which the
        // test takes as fetch order.
        fetch_order.emplace(created->asset.id, fetch_order.size());
    }
    // sample_thing_count now includes the copies.
    ASSERT_EQ(fetch_order.size(), sample_thing_count() + 1) << "every thing and the gateway";
    std::size_t telemetry = 0;
    std::optional<std::size_t> previous;
    for (const auto& s : seen) {
        if (s.kind != Seen::Kind::Telemetry) {
            continue;
        }
        ++telemetry;
        const auto at = fetch_order.find(s.snapshot.asset_uuid);
        ASSERT_NE(at, fetch_order.end());
        EXPECT_NE(s.snapshot.asset_uuid, late_asset->id);
        // Indexes must strictly rise, so telemetry follows the same order as the created assets.
        EXPECT_TRUE(!previous || *previous < at->second) << "telemetry out of fetch order";
        previous = at->second;
    }
    // More telemetry than copies shows that the things after the late one still got their values.
    EXPECT_GT(telemetry, copies.size());
    EXPECT_TRUE(logs_->has(log::Level::Error, "Failed to fetch telemetry for thing " + late.id +
                                                  ": Error fetching state values for thing " + late.id +
                                                  ": Response Error: "));
    // The late failure is logged once and no other thing's fetch fails.
    EXPECT_EQ(logs_->count(log::Level::Error, "Failed to fetch telemetry"), 1u);
}

// A thing's values are never asked for before the state types of its class were read: when they cannot be,
// its values are not asked for at all.
TEST_F(RefreshTest, NoValuesAreAskedForAThingWhoseStateTypesFail) {
    // Two copies plus the original gives three things of the failing class.
    const auto copies = add_copies(*sample_, 2);
    // Read after the copies were added, so originals includes them.
    const Json originals = sample_->things();
    const Json failing_class = originals[0]["thingClassId"];
    // Only the state-types request for the first original's class fails; the filter uses its id in
    // bare form.
    peer_.on("Integrations.GetStateTypes", {testing::Reply::failure("busy")},
             Json{{"thingClassId",
                   json::uuid_to_string(json::parse_uuid(failing_class.get<std::string>()).value())}});
    std::set<std::string> of_failing_class;
    for (const auto& thing : originals) {
        if (thing["thingClassId"] == failing_class) {
            of_failing_class.insert(
                json::uuid_to_string(json::parse_uuid(thing["id"].get<std::string>()).value()));
        }
    }
    ASSERT_EQ(of_failing_class.size(), 3u) << "the original and its two copies";
    refresh(store_);
    std::size_t values_asked = 0;
    for (const auto& request : peer_.requests()) {
        if (request.method() == "Integrations.GetStateValues") {
            ++values_asked;
            EXPECT_FALSE(
                of_failing_class.contains(request.json->at("params").at("thingId").get<std::string>()));
        }
    }
    // Every thing of another class is asked for its values exactly once.
    EXPECT_EQ(values_asked, originals.size() - of_failing_class.size());
    // One error per thing of the failing class.
    EXPECT_EQ(logs_->count(log::Level::Error, "Error fetching state types for thing "),
              of_failing_class.size());
}

// nymead works on one request at a time. The values asked ahead wait in its queue while it answers those
// before them, and each still gets a whole reply time-out from the moment the refresh turns to it: with
// every answer taking a tenth of the time-out, no value of a window of asked requests is lost.
struct SlowNymead : RefreshTest {
    // With answers at a tenth of this, twenty serial answers take about twice the time-out.
    static constexpr std::chrono::milliseconds kReplyTimeout{1000};
    static ClientOptions options() {
        ClientOptions o;
        o.reply_timeout = kReplyTimeout;
        return o;
    }
    // The options reach the client through the base constructor, before it connects.
    SlowNymead() : RefreshTest(options()) {}
};

TEST_F(SlowNymead, EveryValueAskedAheadGetsTheWholeReplyTimeOut) {
    // Twenty things of one class: once its state types are read, the values of the others are asked ahead.
    const Json originals = sample_->things();
    // The class of the second original is used for all twenty things.
    const Json pv_class = originals[1]["thingClassId"];
    for (const auto& thing : originals) {
        // Every original is removed, so only the twenty things of one class are left.
        ASSERT_TRUE(sample_->remove_thing(thing["id"].get<std::string>()));
    }
    std::set<std::string> names;
    for (unsigned i = 0; i < 20; ++i) {
        const std::string name = fmt::format("inverter {}", i);
        // "{{" and "}}" put literal braces into the id, e.g. i = 10 gives
        // "{00000000-0000-4000-8000-00000000000a}".
        ASSERT_TRUE(sample_->add_thing(Json{{"id", fmt::format("{{00000000-0000-4000-8000-{:012x}}}", i)},
                                            {"name", name},
                                            {"thingClassId", pv_class}}));
        names.insert(name);
    }
    // Each answer takes 100 ms; twenty in sequence take about 2 s, so a time-out counted from when
    // a request was sent would lose the later ones.
    peer_.set_answer_time(kReplyTimeout / 10);
    auto seen = refresh(store_);

    std::map<json::Uuid, std::string> name_of;
    for (const auto* created : changes(seen, AssetChangeType::Created)) {
        name_of.emplace(created->asset.id, created->asset.label.value_or(""));
    }
    std::set<std::string> with_values;
    for (const auto& s : seen) {
        if (s.kind == Seen::Kind::Telemetry) {
            // An unknown identifier maps to "" here, which would make the set differ from names.
            with_values.insert(name_of[s.snapshot.asset_uuid]);
        }
    }
    // Every one of the twenty things got telemetry.
    EXPECT_EQ(with_values, names);
    EXPECT_FALSE(logs_->has(log::Level::Error, "Timeout while waiting for response for request"));
    EXPECT_EQ(logs_->count(log::Level::Error, "Failed to fetch telemetry"), 0u);
}

}  // namespace
}  // namespace refresh_test
}  // namespace vandrel::nymea::test
