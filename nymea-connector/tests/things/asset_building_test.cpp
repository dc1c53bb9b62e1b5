/*
 * Checks `build_asset`, `find_asset_config` and `map_thing_ids_to_asset_ids` against one meter
 * class. The class has a state type, two settings types, a param type and an action. The tests
 * cover which optional lists appear or stay absent, how JSON values become typed quantities, which
 * failures are only logged, and which config entry wins when several match a thing.
 */
#include "things/asset_builder.hpp"
#include "things/asset_config_lookup.hpp"

#include "log_capture.hpp"
#include "things_test_support.hpp"

#include <gtest/gtest.h>

namespace vandrel::nymea::test {

using vandrel::testing::LogCapture;

namespace asset_building_test {
namespace {

const std::string kThing = "aaaaaaaa-0000-4000-8000-000000000001";
const std::string kClass = "cccccccc-0000-4000-8000-000000000001";
const std::string kSetting1 = "11111111-0000-4000-8000-000000000001";
const std::string kSetting2 = "11111111-0000-4000-8000-000000000002";
const std::string kState = "22222222-0000-4000-8000-000000000001";
const std::string kParamType = "33333333-0000-4000-8000-000000000001";
const std::string kAsset = "efb0014a-f84a-5842-9927-8304b5d9d9c6";

// The possible values mix two strings and the number 1. `limit` is a read-only Uint in amperes
// with default 16, and `level` is an Int with no default. The action shares `kSetting1` as its id,
// but its own param type carries no default.
ThingClass meter_class() {
    ThingClass c;
    c.id = uuid(kClass);
    c.interfaces = {"energymeter"};
    StateType mode = state_type(kState, "operatingState", ParamValueType::String);
    mode.possible_values = std::vector<nlohmann::json>{"Auto", "Manual", 1};
    mode.default_value = "Auto";
    c.state_types = {mode};
    ParamType limit = param_type(kSetting1, "limit", ParamValueType::Uint);
    limit.read_only = true;
    limit.unit = Unit::UnitAmpere;
    limit.default_value = 16;
    ParamType level = param_type(kSetting2, "level", ParamValueType::Int);
    c.settings_types = {limit, level};
    c.param_types = {param_type(kParamType, "address")};
    ActionType action;
    action.id = uuid(kSetting1);
    action.name = "setLimit";
    action.display_name = "Set limit";
    action.param_types = {param_type(kSetting1, "limit", ParamValueType::Uint)};
    c.action_types = {action};
    return c;
}

TEST(BuildAsset, FieldsFromTheThingAndItsClass) {
    // The params are one typed by a thing param type, one with no type, and one typed with a
    // settings type id. Only `limit` gets a setting value, so `level` has none.
    Thing t =
        thing(kThing, kClass, {param(kParamType, "10.0.0.1"), param(std::nullopt, 1), param(kSetting2, 2)});
    t.settings = std::vector<Param>{param(kSetting1, 10)};
    LogCapture logs;
    // With the thing's own id as the last argument, the kind comes out `NtpEl`.
    auto asset = build_asset(t, meter_class(), uuid(kAsset), std::nullopt, uuid(kThing));
    EXPECT_EQ(asset.id, uuid(kAsset));
    EXPECT_EQ(asset.kind, common::AssetKind::NtpEl) << "the root meter";
    EXPECT_FALSE(asset.label || asset.manufacturer || asset.model || asset.serial_number || asset.config);
    ASSERT_TRUE(asset.signals && asset.signals->size() == 1u);
    const auto& signal = asset.signals->front();
    EXPECT_EQ(signal.kind, common::SignalKind::OperatingStatus);
    // Possible values appear as JSON text, so the strings keep their quotes and the number becomes
    // plain `1`.
    EXPECT_EQ(signal.possible_values, (std::vector<std::string>{"\"Auto\"", "\"Manual\"", "1"}));
    ASSERT_TRUE(signal.default_value);
    EXPECT_EQ(common::quantity_debug(*signal.default_value), "Text(\"Auto\")");
    // `level` has no value and is dropped with error logs rather than failing the whole asset.
    ASSERT_TRUE(asset.settings && asset.settings->size() == 1u) << "only the setting with a value";
    const auto& setting = asset.settings->front();
    // A Uint value of 10 becomes `U64(10)`, and the class default 16 goes through the same
    // conversion.
    EXPECT_EQ(common::quantity_debug(setting.value), "U64(10)");
    EXPECT_TRUE(setting.read_only);
    EXPECT_EQ(common::quantity_debug(*setting.default_value), "U64(16)");
    ASSERT_TRUE(asset.commands && asset.commands->size() == 1u);
    // The command parameter's default comes from the action's own param type, which has none, not
    // from the settings type that shares its id.
    EXPECT_FALSE(asset.commands->front().parameters.front().default_value);
    ASSERT_TRUE(asset.thing_config);
    const auto& params = asset.thing_config->params;
    // All three params stay, in the thing's order. A name is found only for an id among the
    // class's param types.
    ASSERT_EQ(params.size(), 3u);
    EXPECT_EQ(params[0].name, "address");
    EXPECT_FALSE(params[1].param_type_id || params[1].name);
    EXPECT_TRUE(params[2].param_type_id && !params[2].name) << "a settings type does not name a thing param";
    // The setting without a value: two ERROR records naming it.
    EXPECT_TRUE(logs->has(log::Level::Error, "Could not convert setting value to quantity for thing " +
                                                 kThing + ", setting level w/ id " + kSetting2 +
                                                 ": Some([Param { param_type_id: Some(" + kSetting1 +
                                                 "), value: Number(10) }])"));
    // The second record wraps the conversion failure with the settings type's name.
    EXPECT_TRUE(logs->has(log::Level::Error, "Failed to convert setting type level to setting for thing " +
                                                 kThing +
                                                 ": Failed to convert setting value to quantity for thing " +
                                                 kThing + " because of missing settings value"));
}

TEST(BuildAsset, WithoutSettingsOrStateTypesTheListsAreAbsent) {
    LogCapture logs;
    ThingClass c = meter_class();
    // Settings types remain, but the thing has no settings, so the settings list is absent too, as
    // are signals and commands.
    c.state_types.clear();
    c.action_types.clear();
    c.interfaces.clear();
    auto asset = build_asset(thing(kThing, kClass), c, uuid(kAsset), std::nullopt, std::nullopt);
    EXPECT_FALSE(asset.signals || asset.settings || asset.commands);
    // Interfaces behave differently: an empty list is kept, not dropped.
    ASSERT_TRUE(asset.interfaces);
    EXPECT_TRUE(asset.interfaces->empty());
    // Each of the two settings types fails the same way as `level` above, giving four records.
    EXPECT_EQ(logs->count(log::Level::Error, ""), 4u) << "two records for each settings type";
}

TEST(FindAssetConfig, ListOrderDecidesAndIdsAreTranslated) {
    const auto thing_id = uuid(kThing);
    const auto car = uuid("dddddddd-0000-4000-8000-000000000001");
    const auto unknown_car = uuid("dddddddd-0000-4000-8000-000000000002");
    AssetIdentifierMap identifiers{{thing_id, uuid(kAsset)}, {car, uuid(kClass)}};
    HemsConfigs configs;
    // With no configs at all, nothing is found.
    EXPECT_FALSE(find_asset_config(thing_id, configs, identifiers));

    ChargingSessionConfiguration session;
    session.ev_charger_thing_id = thing_id;
    session.session_id = car;
    // The first, default session matches no charger; the second matches. Its session id is copied
    // as given, although `identifiers` maps `car`.
    configs.charging_session_configurations = {ChargingSessionConfiguration{}, session};
    auto found = find_asset_config(thing_id, configs, identifiers);
    ASSERT_TRUE(found);
    EXPECT_EQ(std::get<common::ChargingSessionConfig>(found->payload).session_id, car) << "not translated";

    ChargingConfiguration charging;
    charging.ev_charger_thing_id = thing_id;
    charging.car_thing_id = car;
    charging.price_threshold = "0.25";
    ChargingConfiguration second = charging;
    second.car_thing_id = unknown_car;
    // Once charging configurations exist they win over the session, and the first matching entry
    // is taken. Both charger and car ids are translated through `identifiers`.
    configs.charging_configurations = {charging, second};
    found = find_asset_config(thing_id, configs, identifiers);
    ASSERT_TRUE(found);
    const auto& config = std::get<common::ChargingConfig>(found->payload);
    EXPECT_EQ(config.ev_charger_asset_id, uuid(kAsset));
    EXPECT_EQ(config.car_asset_id, uuid(kClass));
    // A threshold given as the text "0.25" ends up unset.
    EXPECT_FALSE(config.price_threshold) << "a numeric text is no number";

    PvConfiguration pv;
    pv.pv_thing_id = thing_id;
    pv.latitude = 48;
    pv.longitude = 16.25;
    configs.pv_configurations = {pv};
    // A matching PV configuration wins over the charging ones still present.
    found = find_asset_config(thing_id, configs, {});
    ASSERT_TRUE(found);
    const auto& pv_config = std::get<common::PvConfig>(found->payload);
    EXPECT_EQ(pv_config.pv_asset_id, thing_id) << "without an identifier the thing id stands";
    EXPECT_EQ(pv_config.latitude, 48.0);
    EXPECT_EQ(pv_config.longitude, 16.25);

    HeatingConfiguration heating;
    heating.heat_pump_thing_id = car;
    heating.house_type = HouseType::HouseTypeSince1949;
    configs.heating_configurations = {heating};
    // Only the heating entry names `car`, so it is the one found.
    found = find_asset_config(car, configs, identifiers);
    ASSERT_TRUE(found);
    // The enum arrives as the integer 4. The heat-meter id stays unset because the configuration
    // has none.
    EXPECT_EQ(std::get<common::HeatingConfig>(found->payload).house_type, 4);
    EXPECT_FALSE(std::get<common::HeatingConfig>(found->payload).heat_meter_asset_id);
}

TEST(MapThingIds, KeepsLengthOrderAndDuplicates) {
    const auto a = uuid("aaaaaaaa-0000-4000-8000-000000000001");
    const auto b = uuid("bbbbbbbb-0000-4000-8000-000000000001");
    const auto x = uuid(kAsset);
    // Ids are mapped one by one in order, so duplicates repeat and an unmapped id passes through
    // unchanged; an empty input gives an empty result.
    EXPECT_EQ(map_thing_ids_to_asset_ids({a, b, a}, {{a, x}}), (std::vector<json::Uuid>{x, b, x}));
    EXPECT_TRUE(map_thing_ids_to_asset_ids({}, {{a, x}}).empty());
}

}  // namespace
}  // namespace asset_building_test
}  // namespace vandrel::nymea::test
