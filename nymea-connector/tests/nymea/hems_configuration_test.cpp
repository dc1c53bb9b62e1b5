/*
 * Tests for the readers of the energy-management configuration records and the replies that wrap
 * them. Each reader takes a JSON value tree and accepts a record either as an object with named
 * keys or as a positional array whose order is fixed per record. The list table runs every list
 * reader through the same checks of element count, null, a bare record and a bad element. The
 * record tests then fix the positional orders, the number kinds kept apart (signed, unsigned,
 * float and raw JSON), exact key spellings, and which error wins when several keys are bad.
 */
#include "nymea/hems_configuration.hpp"

#include "json/reader.hpp"
#include "json/tree_codec.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace vandrel::nymea {
namespace hems_configuration_test {
namespace {

using nlohmann::json;
namespace js = vandrel::json;

// Two distinct thing ids, so that a field filled from the wrong key shows up as a mismatch.
constexpr const char* kThing = "3f7d6c2e-1b4a-4c8e-9a0d-5e6f7a8b9c0d";
constexpr const char* kOther = "a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d";

js::Uuid uuid(const char* text) {
    return js::parse_uuid(text).value();
}

// Parses literal text into the value tree the readers take, so that repeated keys and exact key
// order can be written in the message text itself.
json parse(std::string_view text) {
    return js::parse_value(text).value();
}

// Every list reader: what null and other kinds give, and that one bad element fails the whole
// list with its own error.
struct ListCase {
    const char* name;
    std::function<js::Result<std::size_t>(json)> read;
    json element;  // a valid element with only the required key
    // The text that follows "expected" in the error for a bad element, such as struct
    // PvConfiguration.
    std::string expected_text;
    std::string empty_object_error;  // empty: {} is a valid element
};

// T is deduced from the reader's return type; each of these readers returns a plain, required
// list, so the count is always a real size.
template <class T>
std::function<js::Result<std::size_t>(json)> count_of(js::Result<std::vector<T>> (*reader)(json)) {
    return [reader](json v) -> js::Result<std::size_t> {
        auto r = reader(std::move(v));
        if (!r)
            return r.error();
        return r->size();
    };
}

// The minimal element of each record is its required key with a valid UUID. The ems and charging
// session records have no required key, so {} serves as their element and the empty-object check
// expects success.
std::vector<ListCase> list_cases() {
    return {
        {"pv", count_of(&deserialize_pv_configuration_list), json{{"pvThingId", kThing}},
         "struct PvConfiguration", "missing field `pvThingId`"},
        {"battery", count_of(&deserialize_battery_configuration_list), json{{"batteryThingId", kThing}},
         "struct BatteryConfiguration", "missing field `batteryThingId`"},
        {"heating", count_of(&deserialize_heating_configuration_list), json{{"heatPumpThingId", kThing}},
         "struct HeatingConfiguration", "missing field `heatPumpThingId`"},
        {"ems", count_of(&deserialize_ems_configuration_list), json::object(), "struct EmsConfiguration", ""},
        {"washing machine", count_of(&deserialize_washing_machine_configuration_list),
         json{{"washingMachineThingId", kThing}}, "struct WashingMachineConfiguration",
         "missing field `washingMachineThingId`"},
        {"pricing", count_of(&deserialize_dynamic_electric_pricing_configuration_list),
         json{{"dynamicElectricPricingThingId", kThing}}, "struct DynamicElectricPricingConfiguration",
         "missing field `dynamicElectricPricingThingId`"},
        {"charging", count_of(&deserialize_charging_configuration_list), json{{"evChargerThingId", kThing}},
         "struct ChargingConfiguration", "missing field `evChargerThingId`"},
        {"charging optimization", count_of(&deserialize_charging_optimization_configuration_list),
         json{{"evChargerThingId", kThing}}, "struct ChargingOptimizationConfiguration",
         "missing field `evChargerThingId`"},
        {"charging session", count_of(&deserialize_charging_session_configuration_list), json::object(),
         "struct ChargingSessionConfiguration", ""},
        {"user", count_of(&deserialize_user_configuration_list), json{{"userConfigID", kThing}},
         "struct UserConfiguration", "missing field `userConfigID`"},
        {"heating rod", count_of(&deserialize_heating_rod_configuration_list),
         json{{"heatingRodThingId", kThing}}, "struct HeatingRodConfiguration",
         "missing field `heatingRodThingId`"},
        {"switch", count_of(&deserialize_switch_configuration_list), json{{"switchThingId", kThing}},
         "struct SwitchConfiguration", "missing field `switchThingId`"},
    };
}

TEST(HemsLists, ReadWholeArraysOrFailOnTheFirstBadElement) {
    for (const auto& c : list_cases()) {
        SCOPED_TRACE(c.name);
        auto two = c.read(json::array({c.element, c.element}));
        ASSERT_TRUE(two.has_value()) << two.error().to_string();
        EXPECT_EQ(*two, 2u);
        auto empty = c.read(json::array());
        ASSERT_TRUE(empty.has_value());
        EXPECT_EQ(*empty, 0u);

        // Unlike the optional handshake lists, these lists are required: both null and a bare
        // record that is not wrapped in an array fail as not being a sequence.
        for (const json& not_a_list : {json(nullptr), c.element}) {
            auto r = c.read(not_a_list);
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().to_string(),
                      "invalid type: " + std::string(not_a_list.is_null() ? "null" : "map") +
                          ", expected a sequence");
        }

        // A string as the third element fails, and the error names the record type, for example
        // expected struct PvConfiguration.
        auto third_bad = c.read(json::array({c.element, c.element, "oops"}));
        ASSERT_FALSE(third_bad.has_value());
        EXPECT_EQ(third_bad.error().to_string(),
                  "invalid type: string \"oops\", expected " + c.expected_text);

        auto empty_object = c.read(json::array({json::object()}));
        if (c.empty_object_error.empty()) {
            EXPECT_TRUE(empty_object.has_value());
        } else {
            ASSERT_FALSE(empty_object.has_value());
            EXPECT_EQ(empty_object.error().to_string(), c.empty_object_error);
        }
    }
}

TEST(HemsRecords, PositionalFormsPutTheThingIdWhereItsRecordDeclaresIt) {
    // Positional pv order is alignment, kwPeak, latitude, longitude, roofPitch, and the thing id
    // last.
    auto pv = deserialize_pv_configuration_list(
        parse(R"([[180.0, 9.5, 48.1, "11.6", null, ")" + std::string(kThing) + R"("]])"));
    ASSERT_TRUE(pv.has_value()) << pv.error().to_string();
    EXPECT_EQ((*pv)[0].pv_thing_id, uuid(kThing));
    EXPECT_EQ((*pv)[0].alignment, 180.0);
    EXPECT_EQ((*pv)[0].kw_peak, 9.5);
    // Latitude and longitude are kept as raw JSON values, so 48.1 stays a number and "11.6" stays
    // a string.
    EXPECT_EQ((*pv)[0].latitude, json(48.1));
    EXPECT_EQ((*pv)[0].longitude, json("11.6"));
    EXPECT_FALSE((*pv)[0].roof_pitch);

    // Washing machine order is maxElectricalPower, optimizationEnabled, then the thing id.
    auto washing =
        deserialize_washing_machine_configuration_list(json::array({json::array({2000, true, kThing})}));
    ASSERT_TRUE(washing.has_value()) << washing.error().to_string();
    EXPECT_EQ((*washing)[0].washing_machine_thing_id, uuid(kThing));
    // The integer 2000 reads into a floating-point field.
    EXPECT_EQ((*washing)[0].max_electrical_power, 2000.0);
    EXPECT_EQ((*washing)[0].optimization_enabled, true);

    // Battery order is the thing id, controllableLocalSystem, then optimizationEnabled, so the
    // trailing null leaves optimization as none.
    auto battery =
        deserialize_battery_configuration_list(json::array({json::array({kThing, true, nullptr})}));
    ASSERT_TRUE(battery.has_value()) << battery.error().to_string();
    EXPECT_EQ((*battery)[0].battery_thing_id, uuid(kThing));
    EXPECT_EQ((*battery)[0].controllable_local_system, true);
    EXPECT_FALSE((*battery)[0].optimization_enabled);

    // The switch keeps nymead's own order: optimisation before the controllable-load flag.
    auto switches =
        deserialize_switch_configuration_list(json::array({json::array({kThing, true, nullptr})}));
    // The same array [id, true, null] sets optimization on the switch and leaves the controllable
    // flag none, the reverse of the battery.
    ASSERT_TRUE(switches.has_value()) << switches.error().to_string();
    EXPECT_EQ((*switches)[0].optimization_enabled, true);
    EXPECT_FALSE((*switches)[0].controllable_local_system);

    // A positional array must have every element, even where the trailing field is optional; two
    // elements fail against the expected three.
    auto short_switch = deserialize_switch_configuration_list(json::array({json::array({kThing, true})}));
    ASSERT_FALSE(short_switch.has_value());
    EXPECT_EQ(short_switch.error().to_string(),
              "invalid length 2, expected struct SwitchConfiguration with 3 elements");
}

TEST(HemsRecords, KeysAreReadBeforeTheRequiredKeyIsMissed) {
    // The bad kwPeak is reported rather than the missing pvThingId, because present keys are read
    // before the required keys are checked.
    auto pv = deserialize_pv_configuration_list(json::array({json{{"kwPeak", "ten"}}}));
    ASSERT_FALSE(pv.has_value());
    EXPECT_EQ(pv.error().to_string(), "invalid type: string \"ten\", expected f64");

    auto switches =
        deserialize_switch_configuration_list(json::array({json{{"optimizationEnabled", "yes"}}}));
    ASSERT_FALSE(switches.has_value());
    EXPECT_EQ(switches.error().to_string(), "invalid type: string \"yes\", expected a boolean");

    // Of two bad keys the first in byte order decides, not the first in the message.
    auto two_bad = deserialize_charging_session_configuration_list(
        parse(R"([{"timestamp":1.0,"Timestamp":"skipped","batteryLevel":"full"}])"));
    ASSERT_FALSE(two_bad.has_value());
    // In byte order "Timestamp" (T) comes before "batteryLevel" (b), which comes before
    // "timestamp" (t). The capitalised key is unknown and skipped, so the string "full" fails as
    // i64 first, and the float 1.0 under timestamp is never reached.
    EXPECT_EQ(two_bad.error().to_string(), "invalid type: string \"full\", expected i64");
}

TEST(HemsRecords, ARepeatedKeyInTheMessageKeepsItsLastValue) {
    // The first batteryThingId is not a UUID, but it is replaced by the later one and is never
    // checked.
    auto list = deserialize_battery_configuration_list(
        parse(R"([{"batteryThingId":"not a uuid","optimizationEnabled":true,"batteryThingId":")" +
              std::string(kOther) + R"("}])"));
    ASSERT_TRUE(list.has_value()) << list.error().to_string();
    EXPECT_EQ((*list)[0].battery_thing_id, uuid(kOther));
    EXPECT_EQ((*list)[0].optimization_enabled, true);
}

TEST(HemsRecords, HeatingReadsItsHouseTypeAndOptionalHeatMeter) {
    // The first heating record reads the optional house type and heat meter, and an integer floor
    // area; the second gives null for both, which reads as none.
    auto list = deserialize_heating_configuration_list(json::array(
        {json{{"heatPumpThingId", kThing},
              {"heatMeterThingId", kOther},
              {"houseType", "HouseTypeEnEV2016"},
              {"floorHeatingArea", 120}},
         json{{"heatPumpThingId", kThing}, {"heatMeterThingId", nullptr}, {"houseType", nullptr}}}));
    ASSERT_TRUE(list.has_value()) << list.error().to_string();
    EXPECT_EQ((*list)[0].heat_meter_thing_id, uuid(kOther));
    EXPECT_EQ((*list)[0].house_type, HouseType::HouseTypeEnEV2016);
    EXPECT_EQ((*list)[0].floor_heating_area, 120.0);
    EXPECT_FALSE((*list)[1].heat_meter_thing_id);
    EXPECT_FALSE((*list)[1].house_type);
}

TEST(HemsRecords, EmsPriorityListsKeepNymeasOrder) {
    // The order of a priority list is kept as sent. Null and an absent key both read as none,
    // while an empty array is present but empty.
    auto list = deserialize_ems_configuration_list(
        json::array({json{{"pvSurplusPriolist", json::array({kOther, kThing})},
                          {"limitPriolist", nullptr},
                          {"defaultLimitPriolist", json::array()}}}));
    ASSERT_TRUE(list.has_value()) << list.error().to_string();
    const auto& ems = (*list)[0];
    EXPECT_EQ(ems.pv_surplus_priolist, (std::vector<js::Uuid>{uuid(kOther), uuid(kThing)}));
    EXPECT_FALSE(ems.default_pv_surplus_priolist);
    EXPECT_FALSE(ems.limit_priolist);
    ASSERT_TRUE(ems.default_limit_priolist);
    EXPECT_TRUE(ems.default_limit_priolist->empty());
}

TEST(HemsRecords, ChargingKeepsItsNumberKindsApart) {
    auto list = deserialize_charging_configuration_list(json::array({json{{"evChargerThingId", kThing},
                                                                          {"targetPercentage", 80},
                                                                          {"optimizationMode", -3},
                                                                          {"priceThreshold", "0.25"},
                                                                          {"endTime", "07:30"}}}));
    ASSERT_TRUE(list.has_value()) << list.error().to_string();
    const auto& charging = (*list)[0];
    // targetPercentage is read as unsigned and optimizationMode as signed, so -3 fits;
    // priceThreshold stays as raw JSON and keeps its string form.
    EXPECT_EQ(charging.target_percentage, 80u);
    EXPECT_EQ(charging.optimization_mode, -3);
    EXPECT_EQ(charging.price_threshold, json("0.25"));
    EXPECT_EQ(charging.end_time, "07:30");
    // carThingId is not sent, so the optional field is none.
    EXPECT_FALSE(charging.car_thing_id);

    auto session = deserialize_charging_session_configuration_list(json::array({json{
        {"sessionId", kOther}, {"timestamp", 1714564800}, {"energyCharged", 12.5}, {"startedAt", "x"}}}));
    ASSERT_TRUE(session.has_value()) << session.error().to_string();
    EXPECT_EQ((*session)[0].session_id, uuid(kOther));
    // The timestamp integer is kept as an integer, while energyCharged stays raw JSON holding
    // 12.5.
    EXPECT_EQ((*session)[0].timestamp, 1714564800);
    EXPECT_EQ((*session)[0].energy_charged, json(12.5));
    EXPECT_EQ((*session)[0].started_at, "x");
}

TEST(HemsRecords, UserConfigurationNeedsItsIdSpeltWithCapitalId) {
    json user{{"defaultChargingMode", 1},  {"installerEmail", "a@b.c"}, {"installerName", ""},
              {"installerPhoneNr", "+49"}, {"installerWorkplace", "w"}, {"lastSelectedCar", kOther},
              {"userConfigId", kThing}};
    auto list = deserialize_user_configuration_list(json::array({user}));
    ASSERT_FALSE(list.has_value());
    // userConfigId with a lower-case d is an unknown key; keys match case exactly, so the required
    // userConfigID is reported missing.
    EXPECT_EQ(list.error().to_string(), "missing field `userConfigID`");

    user["userConfigID"] = kThing;
    list = deserialize_user_configuration_list(json::array({user}));
    ASSERT_TRUE(list.has_value()) << list.error().to_string();
    EXPECT_EQ((*list)[0].user_config_id, uuid(kThing));
    EXPECT_EQ((*list)[0].last_selected_car, uuid(kOther));
    // An empty string is a valid installer name.
    EXPECT_EQ((*list)[0].installer_name, "");
    EXPECT_EQ((*list)[0].installer_phone_nr, "+49");
}

TEST(DevConfigPvSurplus, ReadsOneRecordNotAList) {
    // The reader takes one record rather than a list, and {} is valid because every field is
    // optional.
    auto empty = deserialize_dev_config_pv_surplus(json::object());
    ASSERT_TRUE(empty.has_value());
    EXPECT_FALSE(empty->filter_time_constant);
    EXPECT_FALSE(empty->battery_power_rate_limit);

    // A nine-element positional array; among the others, element 0 is filter_time_constant (-5),
    // element 2 post_switch_timeout (10), element 4 pid_ki, element 5 pid_kd, element 6
    // pid_setpoint and element 8 battery_power_rate_limit.
    auto positional = deserialize_dev_config_pv_surplus(json::array({-5, 30, 10, 0.5, 0.1, 0, 100, 200, 50}));
    ASSERT_TRUE(positional.has_value()) << positional.error().to_string();
    EXPECT_EQ(positional->filter_time_constant, -5);
    EXPECT_EQ(positional->post_switch_timeout, 10);
    EXPECT_EQ(positional->pid_ki, 0.1);
    // The integer 0 reads as 0.0.
    EXPECT_EQ(positional->pid_kd, 0.0);
    EXPECT_EQ(positional->pid_setpoint, 100.0);
    EXPECT_EQ(positional->battery_power_rate_limit, 50.0);

    // Null fails against the record type. [{}] counts as positional, so its first element, an
    // object, fails the i64 check of the first field.
    for (const json& wrong : {json(nullptr), json::array({json::object()})}) {
        auto r = deserialize_dev_config_pv_surplus(wrong);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().to_string(), wrong.is_null()
                                             ? "invalid type: null, expected struct DevConfigPvSurplus"
                                             : "invalid type: map, expected i64");
    }
}

TEST(GetHousholdPhaseLimit, ReadsAnUnsignedLimitUnderNymeasSpelling) {
    // The key is spelt housholdPhaseLimit; the usual English spelling is an unknown key and leaves
    // the required field missing.
    auto limit = js::from_value<GetHousholdPhaseLimit>(json{{"housholdPhaseLimit", 25}});
    ASSERT_TRUE(limit.has_value()) << limit.error().to_string();
    EXPECT_EQ(limit->value, 25u);

    auto english = js::from_value<GetHousholdPhaseLimit>(json{{"householdPhaseLimit", 25}});
    ASSERT_FALSE(english.has_value());
    EXPECT_EQ(english.error().to_string(), "missing field `housholdPhaseLimit`");
}

TEST(HemsReplies, WrapTheirListUnderOneKey) {
    // A reply is an object with one key holding the list, and each list element may itself be an
    // object.
    auto reply = js::from_value<GetPvConfigurations>(
        json{{"pvConfigurations", json::array({json{{"pvThingId", kThing}}, json{{"pvThingId", kOther}}})}});
    ASSERT_TRUE(reply.has_value()) << reply.error().to_string();
    ASSERT_EQ(reply->value.size(), 2u);
    EXPECT_EQ(reply->value[1].pv_thing_id, uuid(kOther));

    // In the positional form the outer array has one element, the list, and the records inside it
    // are objects.
    auto positional = js::from_value<GetSwitchConfigurations>(
        json::array({json::array({json{{"switchThingId", kThing}}})}));
    ASSERT_TRUE(positional.has_value()) << positional.error().to_string();
    EXPECT_EQ(positional->value.at(0).switch_thing_id, uuid(kThing));

    // The dev-config reply wraps a single record instead of a list; the integer 2 reads into the
    // floating-point pidKp.
    auto dev = js::from_value<GetDevConfigPvSurplus>(json{{"devConfigPvSurplus", json{{"pidKp", 2}}}});
    ASSERT_TRUE(dev.has_value()) << dev.error().to_string();
    EXPECT_EQ(dev->value.pid_kp, 2.0);
}

}  // namespace
}  // namespace hems_configuration_test
}  // namespace vandrel::nymea
