// One table over the handshake, cloud and Hems records: each row lists the keys nymead sends,
// in declaration order, with their kinds and whether they are required. The checks below run
// every row through the same probes, so a mistyped key, a wrong position, a wrong number kind
// or a wrong required flag shows up without a test per record.

#include "json/codec.hpp"
#include "json/reader.hpp"
#include "json/tree_codec.hpp"
#include "nymea/cloud_configuration.hpp"
#include "nymea/enums.hpp"
#include "nymea/handshake.hpp"
#include "nymea/hems_configuration.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace vandrel::nymea {
namespace handshake_hems_keys_test {
namespace {

using nlohmann::json;
namespace js = vandrel::json;

enum class Kind { Bool, String, I64, U64, F64, Uuid, Any, UuidList, HouseType, PermissionScopeList, Nested };

struct Key {
    std::string key;
    Kind kind;
    bool required = false;
    // Kind::Nested: a value in the form the record writes it back, its expected text, and one
    // bad value with its error.
    json sample = nullptr;
    std::string expected{};
    json bad = nullptr;
    std::string bad_error{};
};

// Builds a required key with empty Nested fields; rows of kind Nested are made with req or opt and
// then get their sample, expected text and bad value filled in afterwards.
Key req(std::string key, Kind kind) {
    return Key{std::move(key), kind, true};
}
// Same as req, but the key may be absent or null, in which case the record writes it back as null.
Key opt(std::string key, Kind kind) {
    return Key{std::move(key), kind, false};
}

// One row of the table: the record's name, its keys in the order nymead sends them, the key order
// the record's own description gives, and a round trip through the record type.
struct RecordCase {
    std::string name;
    std::vector<Key> keys;
    // Filled from js::RecordDesc<T>::fields by record_case; DescribesTheKeysInDeclarationOrder
    // compares it with the keys above, so a row whose keys are out of order or misspelled fails
    // there.
    std::vector<std::string_view> described_keys;
    // Reads the record from a value and writes it back as a value tree, so that what was read
    // can be compared with what was given.
    std::function<js::Result<json>(json)> read_back;
};

// GoogleTest calls this to print a parameter, so failures name the record instead of dumping the
// struct's bytes.
void PrintTo(const RecordCase& c, std::ostream* os) {
    *os << c.name;
}

template <class T>
RecordCase record_case(std::string name, std::vector<Key> keys) {
    // std::apply expands the description's fields tuple into one pack and collects each field's
    // key in tuple order, which is the order the record declares them.
    auto described = std::apply([](const auto&... f) { return std::vector<std::string_view>{f.key...}; },
                                js::RecordDesc<T>::fields);
    return RecordCase{std::move(name), std::move(keys), std::move(described),
                      [](json value) -> js::Result<json> {
                          auto record = js::from_value<T>(std::move(value));
                          if (!record)
                              return record.error();
                          auto text = js::to_text(*record);
                          if (!text)
                              return text.error();
                          return js::parse_value(*text);
                      }};
}

// Builds a hyphenated UUID whose last group is i zero-padded to twelve digits; for i = 3 this
// gives 00000000-0000-4000-8000-000000000003, so markers at different positions never collide.
std::string uuid_marker(int i) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", i);
    return buf;
}

template <class E>
std::string wire(int i) {
    // Picks the enum's wire name at index i modulo the name count: with three names, i = 5 picks
    // index 2, so any position gets a valid name.
    const auto& names = js::EnumDesc<E>::wire;
    return std::string(names[static_cast<std::size_t>(i) % names.size()]);
}

template <class E>
std::string unknown_variant_text(std::string_view found) {
    const auto& names = js::EnumDesc<E>::wire;
    // Asks the same helper the reader uses for an unknown enum name, so the expected message
    // follows the enum's name list without repeating it here.
    return js::unknown_variant(found, names.data(), names.size()).message;
}

// A value of the key's kind that differs from the markers of the other positions wherever
// the kind allows it.
json marker(const Key& k, int i) {
    // Worked values: at position 2 an I64 key gets -21, a U64 key 1002 and an F64 key 2.25. A Bool
    // key only alternates between true and false, which is why the flag loop in
    // ObjectAndPositionalFormsReadTheSameRecord exists.
    switch (k.kind) {
        case Kind::Bool:
            return i % 2 == 0;
        case Kind::String:
            return "text-" + std::to_string(i);
        case Kind::I64:
            return -7 * (i + 1);
        case Kind::U64:
            return 1000 + i;
        case Kind::F64:
            return i + 0.25;
        case Kind::Uuid:
            return uuid_marker(i);
        case Kind::Any:
            // A small object, so Any keys show that a whole nested value passes through unchanged.
            return json{{"marker", i}};
        case Kind::UuidList:
            // The second UUID is offset by 50 so that it does not equal the first UUID of a later
            // position.
            return json::array({uuid_marker(i), uuid_marker(i + 50)});
        case Kind::HouseType:
            return wire<HouseType>(i);
        case Kind::PermissionScopeList:
            return json::array({wire<PermissionScope>(i), wire<PermissionScope>(i + 1)});
        case Kind::Nested:
            // The row's own sample, which is the same at every position.
            return k.sample;
    }
    // Reached only if the switch above falls through for a value outside the enum.
    return nullptr;
}

// The text the reader puts after "expected" when a value of this kind has the wrong type; every
// Any row in the table is optional and no Any probe fails, so the empty text is never built into
// an expected error.
std::string expected_text(const Key& k) {
    switch (k.kind) {
        case Kind::Bool:
            return "a boolean";
        case Kind::String:
            return "a string";
        case Kind::I64:
            return "i64";
        case Kind::U64:
            return "u64";
        case Kind::F64:
            return "f64";
        case Kind::Uuid:
            return "a formatted UUID string";
        case Kind::UuidList:
        case Kind::PermissionScopeList:
            return "a sequence";
        case Kind::HouseType:
            return "string or map";
        case Kind::Any:
            return "";
        case Kind::Nested:
            return k.expected;
    }
    return "";
}

// One probe replaces a single key's value in an otherwise full marker object; an empty error means
// the read must succeed and give back `result` for that key.
struct Probe {
    json value;
    std::string error;  // empty: read, and written back as `result`
    json result = nullptr;
};

std::vector<Probe> probes(const Key& k) {
    // Both helpers prepend the reader's wording to this key's expected text, for example "invalid
    // type: integer `7`, expected a string".
    auto type_error = [&](std::string found) {
        return "invalid type: " + found + ", expected " + expected_text(k);
    };
    auto value_error = [&](std::string found) {
        return "invalid value: " + found + ", expected " + expected_text(k);
    };
    switch (k.kind) {
        case Kind::Bool:
            // A bool key accepts neither the string "true" nor the integer 1.
            return {{"true", type_error("string \"true\"")}, {1, type_error("integer `1`")}};
        case Kind::String:
            // An empty string is a valid string and must be written back as the empty string.
            return {{7, type_error("integer `7`")}, {"", "", ""}};
        case Kind::I64:
            // Floats are rejected even when whole, as with 1.0. The value just above the largest
            // i64 is taken through parse_value so it arrives as an integer, and it fails as an
            // out-of-range value rather than a wrong type; INT64_MIN, the lowest i64, must read
            // back unchanged.
            return {{1.0, type_error("floating point `1.0`")},
                    {2.5, type_error("floating point `2.5`")},
                    {"5", type_error("string \"5\"")},
                    {js::parse_value("9223372036854775808").value(),
                     value_error("integer `9223372036854775808`")},
                    {INT64_MIN, "", INT64_MIN}};
        case Kind::U64:
            // -1 is an integer, so it fails as an out-of-range value, not a wrong type;
            // UINT64_MAX, the top of the range, must survive the round trip.
            return {{-1, value_error("integer `-1`")},
                    {80.5, type_error("floating point `80.5`")},
                    {UINT64_MAX, "", UINT64_MAX}};
        case Kind::F64:
            // The integer 2 is accepted for an f64 and written back as 2.0; EachKeyKeepsItsOwnKind
            // also checks that the written value is a float.
            return {{"10", type_error("string \"10\"")}, {true, type_error("boolean `true`")}, {2, "", 2.0}};
        case Kind::Uuid:
            // The empty string fails in UUID parsing and not as a type error. The braced,
            // uppercase form is accepted and written back lowercase, hyphenated and without
            // braces.
            return {
                {7, type_error("integer `7`")},
                {"", "UUID parsing failed: invalid length: expected length 32 for simple format, found 0"},
                {"{6F1C2A9E-8D3B-5E47-A1F0-2B9C4D7E3A58}", "", "6f1c2a9e-8d3b-5e47-a1f0-2b9c4d7e3a58"}};
        case Kind::Any:
            // An Any key keeps a string apart from a number with the same digits, and keeps arrays
            // that contain null.
            return {{"48.1", "", "48.1"},
                    {48.1, "", 48.1},
                    {json::array({1, nullptr}), "", json::array({1, nullptr})}};
        case Kind::UuidList:
            // A bare string is not a list. A single malformed element fails the whole list with
            // the UUID parser's message; an empty list is valid.
            return {{"x", type_error("string \"x\"")},
                    {json::array({uuid_marker(1), "abcd"}),
                     "UUID parsing failed: invalid length: expected length 32 for simple format, found 4"},
                    {json::array(), "", json::array()}};
        case Kind::HouseType:
            // A house type may be a bare wire name or a map with exactly one key and a null (unit)
            // value. An empty map or a non-null value fails, and the map form is written back as
            // the bare name.
            return {{"HouseTypeMansion", unknown_variant_text<HouseType>("HouseTypeMansion")},
                    {5, type_error("integer `5`")},
                    {json::object(), "invalid value: map, expected map with a single key"},
                    {json{{"HouseTypeSince1984", true}}, "invalid type: boolean `true`, expected unit"},
                    {json{{"HouseTypeSince1984", nullptr}}, "", "HouseTypeSince1984"}};
        case Kind::PermissionScopeList:
            // One unknown name fails the whole list. A map-form element is accepted and written
            // back as its bare name.
            return {{json::array({"PermissionScopeAdmin", "PermissionScopeRoot"}),
                     unknown_variant_text<PermissionScope>("PermissionScopeRoot")},
                    {json::array({json{{"PermissionScopeAdmin", nullptr}}}), "",
                     json::array({"PermissionScopeAdmin"})}};
        case Kind::Nested:
            // A Nested key is probed only with the single bad value its row supplies.
            return {{k.bad, k.bad_error}};
    }
    return {};
}

// The key at position i gets marker(key, i), so this object and marker_array give each key the
// same value.
json marker_object(const RecordCase& c) {
    json object = json::object();
    for (std::size_t i = 0; i < c.keys.size(); ++i)
        object[c.keys[i].key] = marker(c.keys[i], static_cast<int>(i));
    return object;
}

// The same markers in key order; this is the positional form of the record.
json marker_array(const RecordCase& c) {
    json array = json::array();
    for (std::size_t i = 0; i < c.keys.size(); ++i)
        array.push_back(marker(c.keys[i], static_cast<int>(i)));
    return array;
}

// The reader's name for the positional form, for example "struct Experience with 2 elements" for
// two keys, or "element" when there is one key.
std::string positional_text(const RecordCase& c) {
    auto n = c.keys.size();
    return "struct " + c.name + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
}

// A reply record wrapping a list of `inner` (or one `inner` record when `single`).
RecordCase reply_case(const RecordCase& inner, std::string name, std::string key, bool single = false) {
    Key k{std::move(key), Kind::Nested, true};
    json full = marker_object(inner);
    k.sample = single ? full : json::array({full});
    k.expected = single ? "struct " + inner.name : "a sequence";
    k.bad = single ? json(5) : json::array({full, "oops"});
    k.bad_error = "invalid type: " + std::string(single ? "integer `5`" : "string \"oops\"") +
                  ", expected struct " + inner.name;
    // The described keys and read_back stay empty here; reply_record takes only the key list and
    // builds the rest from the real type.
    RecordCase c{std::move(name), {k}, {}, {}};
    return c;
}

template <class T>
RecordCase reply_record(const RecordCase& inner, std::string name, std::string key, bool single = false) {
    // name is copied into reply_case, not moved, because record_case still needs it after that
    // call.
    auto shape = reply_case(inner, name, std::move(key), single);
    auto c = record_case<T>(std::move(name), shape.keys);
    return c;
}

std::vector<RecordCase> all_records() {
    using K = Kind;
    std::vector<RecordCase> cases;
    auto experience =
        record_case<Experience>("Experience", {req("name", K::String), req("version", K::String)});
    auto cache_hash = record_case<CacheHash>("CacheHash", {req("hash", K::String), req("method", K::String)});
    Key cache_hashes = opt("cacheHashes", K::Nested);
    // The sample and the bad value are built from the cache_hash row, so a change to that row
    // carries over into Hello's nested list.
    cache_hashes.sample = json::array({marker_object(cache_hash)});
    cache_hashes.expected = "a sequence";
    // A list element that lacks `method` fails the whole Hello with the inner record's
    // missing-field message.
    cache_hashes.bad = json::array({json{{"hash", "h"}}});
    cache_hashes.bad_error = "missing field `method`";
    Key experiences = opt("experiences", K::Nested);
    experiences.sample = json::array({marker_object(experience), marker_object(experience)});
    experiences.expected = "a sequence";
    experiences.bad = json::array({json{{"name", "energy"}}});
    experiences.bad_error = "missing field `version`";
    // The keys are listed in declaration order, not in alphabetical order, and "protocol version"
    // is spelled with a space as the key itself.
    cases.push_back(record_case<Hello>(
        "Hello", {req("authenticationRequired", K::Bool), req("initialSetupRequired", K::Bool),
                  req("language", K::String), req("locale", K::String), req("name", K::String),
                  opt("authenticated", K::Bool), cache_hashes, experiences,
                  opt("permissionScopes", K::PermissionScopeList), opt("username", K::String),
                  req("protocol version", K::String), req("pushButtonAuthAvailable", K::Bool),
                  req("server", K::String), req("uuid", K::Uuid), req("version", K::String)}));
    // The inner records are also tested on their own after Hello, with their own positional and
    // missing-key checks.
    cases.push_back(experience);
    cases.push_back(cache_hash);
    Key namespaces = req("namespaces", K::Nested);
    // namespaces is a list of plain strings, so one integer element fails as the wrong type.
    namespaces.sample = json::array({"Hems", "Integrations"});
    namespaces.expected = "a sequence";
    namespaces.bad = json::array({"Hems", 1});
    namespaces.bad_error = "invalid type: integer `1`, expected a string";
    cases.push_back(
        record_case<SetNotificationStatus>("SetNotificationStatus", {req("enabled", K::Bool), namespaces}));

    auto cloud = record_case<CloudConfiguration>(
        "CloudConfiguration", {req("cloudConnectionEnabled", K::Bool),
                               req("energyMonitoringEnabled", K::Bool), req("researchDataEnabled", K::Bool)});
    cases.push_back(cloud);
    // With single set, cloudConfiguration holds one record rather than a list.
    cases.push_back(
        reply_record<GetCloudConfiguration>(cloud, "GetCloudConfiguration", "cloudConfiguration", true));
    cases.push_back(reply_record<CloudConfigurationChanged>(cloud, "CloudConfigurationChanged",
                                                            "cloudConfiguration", true));

    auto pv = record_case<PvConfiguration>(
        "PvConfiguration", {opt("alignment", K::F64), opt("kwPeak", K::F64), opt("latitude", K::Any),
                            opt("longitude", K::Any), opt("roofPitch", K::F64), req("pvThingId", K::Uuid)});
    auto battery = record_case<BatteryConfiguration>(
        "BatteryConfiguration", {req("batteryThingId", K::Uuid), opt("controllableLocalSystem", K::Bool),
                                 opt("optimizationEnabled", K::Bool)});
    auto heating = record_case<HeatingConfiguration>(
        "HeatingConfiguration", {req("heatPumpThingId", K::Uuid), opt("controllableLocalSystem", K::Bool),
                                 opt("floorHeatingArea", K::F64), opt("heatMeterThingId", K::Uuid),
                                 opt("houseType", K::HouseType), opt("maxElectricalPower", K::F64),
                                 opt("maxThermalEnergy", K::F64), opt("optimizationEnabled", K::Bool)});
    auto dev = record_case<DevConfigPvSurplus>(
        "DevConfigPvSurplus", {opt("filterTimeConstant", K::I64), opt("phaseChangeTimeout", K::I64),
                               opt("postSwitchTimeout", K::I64), opt("pidKp", K::F64), opt("pidKi", K::F64),
                               opt("pidKd", K::F64), opt("pidSetpoint", K::F64),
                               opt("batteryPowerMargin", K::F64), opt("batteryPowerRateLimit", K::F64)});
    auto ems = record_case<EmsConfiguration>(
        "EmsConfiguration",
        {opt("pvSurplusPriolist", K::UuidList), opt("defaultPvSurplusPriolist", K::UuidList),
         opt("limitPriolist", K::UuidList), opt("defaultLimitPriolist", K::UuidList)});
    auto washing = record_case<WashingMachineConfiguration>(
        "WashingMachineConfiguration",
        {opt("maxElectricalPower", K::F64), opt("optimizationEnabled", K::Bool),
         req("washingMachineThingId", K::Uuid)});
    auto pricing = record_case<DynamicElectricPricingConfiguration>(
        "DynamicElectricPricingConfiguration",
        {req("dynamicElectricPricingThingId", K::Uuid), opt("maxElectricalPower", K::F64),
         opt("optimizationEnabled", K::Bool)});
    auto charging = record_case<ChargingConfiguration>(
        "ChargingConfiguration",
        {req("evChargerThingId", K::Uuid), opt("carThingId", K::Uuid),
         opt("controllableLocalSystem", K::Bool), opt("endTime", K::String),
         opt("optimizationEnabled", K::Bool), opt("optimizationMode", K::I64), opt("priceThreshold", K::Any),
         opt("targetPercentage", K::U64), opt("uniqueIdentifier", K::Uuid)});
    auto optimization = record_case<ChargingOptimizationConfiguration>(
        "ChargingOptimizationConfiguration",
        {req("evChargerThingId", K::Uuid), opt("controllableLocalSystem", K::Bool), opt("d_value", K::Any),
         opt("i_value", K::Any), opt("p_value", K::Any), opt("reenableChargepoint", K::Bool),
         opt("setpoint", K::Any)});
    auto session = record_case<ChargingSessionConfiguration>(
        "ChargingSessionConfiguration",
        {opt("batteryLevel", K::I64), opt("carThingId", K::Uuid), opt("duration", K::I64),
         opt("energyBattery", K::Any), opt("energyCharged", K::Any), opt("evChargerThingId", K::Uuid),
         opt("finishedAt", K::String), opt("initialBatteryEnergy", K::Any), opt("sessionId", K::Uuid),
         opt("startedAt", K::String), opt("state", K::I64), opt("timestamp", K::I64)});
    auto user = record_case<UserConfiguration>(
        "UserConfiguration", {opt("defaultChargingMode", K::I64), opt("installerEmail", K::String),
                              opt("installerName", K::String), opt("installerPhoneNr", K::String),
                              opt("installerWorkplace", K::String), opt("lastSelectedCar", K::Uuid),
                              req("userConfigID", K::Uuid)});
    auto heating_rod = record_case<HeatingRodConfiguration>(
        "HeatingRodConfiguration",
        {req("heatingRodThingId", K::Uuid), opt("controllableLocalSystem", K::Bool),
         opt("maxElectricalPower", K::F64), opt("optimizationEnabled", K::Bool)});
    auto switch_config = record_case<SwitchConfiguration>(
        "SwitchConfiguration", {req("switchThingId", K::Uuid), opt("optimizationEnabled", K::Bool),
                                opt("controllableLocalSystem", K::Bool)});

    // Each configuration row is tested on its own, and again below inside its reply record.
    for (const auto& c : {pv, battery, heating, dev, ems, washing, pricing, charging, optimization, session,
                          user, heating_rod, switch_config}) {
        cases.push_back(c);
    }
    cases.push_back(reply_record<GetPvConfigurations>(pv, "GetPvConfigurations", "pvConfigurations"));
    cases.push_back(
        reply_record<GetBatteryConfigurations>(battery, "GetBatteryConfigurations", "batteryConfigurations"));
    cases.push_back(
        reply_record<GetHeatingConfigurations>(heating, "GetHeatingConfigurations", "heatingConfigurations"));
    // Of the Get replies, only this one wraps a single record instead of a list.
    cases.push_back(
        reply_record<GetDevConfigPvSurplus>(dev, "GetDevConfigPvSurplus", "devConfigPvSurplus", true));
    cases.push_back(reply_record<GetEmsConfigurations>(ems, "GetEmsConfigurations", "emsConfigurations"));
    cases.push_back(reply_record<GetWashingMachineConfigurations>(washing, "GetWashingMachineConfigurations",
                                                                  "washingMachineConfigurations"));
    cases.push_back(reply_record<GetDynamicElectricPricingConfigurations>(
        pricing, "GetDynamicElectricPricingConfigurations", "dynamicElectricPricingConfigurations"));
    // This reply is a plain record with one u64 key, not a wrapper, so it is built directly.
    cases.push_back(
        record_case<GetHousholdPhaseLimit>("GetHousholdPhaseLimit", {req("housholdPhaseLimit", K::U64)}));
    cases.push_back(reply_record<GetChargingConfigurations>(charging, "GetChargingConfigurations",
                                                            "chargingConfigurations"));
    cases.push_back(reply_record<GetChargingOptimizationConfigurations>(
        optimization, "GetChargingOptimizationConfigurations", "chargingOptimizationConfigurations"));
    cases.push_back(reply_record<GetChargingSessionConfigurations>(
        session, "GetChargingSessionConfigurations", "chargingSessionConfigurations"));
    cases.push_back(reply_record<GetUserConfigurations>(user, "GetUserConfigurations", "userConfigurations"));
    cases.push_back(reply_record<GetHeatingRodConfigurations>(heating_rod, "GetHeatingRodConfigurations",
                                                              "heatingRodConfigurations"));
    cases.push_back(reply_record<GetSwitchConfigurations>(switch_config, "GetSwitchConfigurations",
                                                          "switchConfigurations"));
    return cases;
}

class RecordKeys : public ::testing::TestWithParam<RecordCase> {
  protected:
    // The ASSERT returns only from this helper, so the calling test carries on with its next check
    // after a failed read.
    void expect_reads(json input, const json& expected, const std::string& what) {
        auto r = GetParam().read_back(std::move(input));
        ASSERT_TRUE(r.has_value()) << what << ": " << r.error().to_string();
        EXPECT_EQ(*r, expected) << what;
    }
    void expect_fails(json input, const std::string& error, const std::string& what) {
        auto r = GetParam().read_back(std::move(input));
        ASSERT_FALSE(r.has_value()) << what;
        EXPECT_EQ(r.error().to_string(), error) << what;
        EXPECT_EQ(r.error().line, 0u) << what;
    }
};

TEST_P(RecordKeys, DescribesTheKeysInDeclarationOrder) {
    const auto& c = GetParam();
    std::vector<std::string_view> keys;
    for (const auto& k : c.keys)
        keys.push_back(k.key);
    // Compares against the row's own key order; a swapped, missing or misspelled key shows here
    // before any read is tried.
    EXPECT_EQ(c.described_keys, keys);
}

TEST_P(RecordKeys, ObjectAndPositionalFormsReadTheSameRecord) {
    const auto& c = GetParam();
    json object = marker_object(c);
    // The object form has to read and write back as itself; the positional form has to give the
    // same object, so each array position must map to the key at that position.
    expect_reads(object, object, "object");
    expect_reads(marker_array(c), object, "array");

    // Flags cannot all differ, so each flag gets its turn as the only true one: two keys bound
    // to one member would show.
    for (std::size_t i = 0; i < c.keys.size(); ++i) {
        if (c.keys[i].kind != Kind::Bool)
            continue;
        json flags = object;
        json array = marker_array(c);
        for (std::size_t j = 0; j < c.keys.size(); ++j) {
            if (c.keys[j].kind != Kind::Bool)
                continue;
            flags[c.keys[j].key] = i == j;
            // array[j] works because marker_array puts key j at index j.
            array[j] = i == j;
        }
        expect_reads(flags, flags, c.keys[i].key + " alone true");
        expect_reads(array, flags, c.keys[i].key + " alone true, array");
    }

    // Unknown keys are skipped unexamined; a key that differs from a record key only in letter
    // case is such an unknown key.
    json extended = object;
    // An unknown key may hold any value, including one that its name would make look like a badly
    // formed field.
    extended["zzUnknown"] = json{{"deep", json::array({1, "x"})}};
    extended["AUnknown"] = "not-a-uuid";
    for (const auto& k : c.keys) {
        auto shouted = k.key;
        // Uppercases only the first character: "uuid" becomes "Uuid" and "protocol version"
        // becomes "Protocol version". A key whose first character does not change is skipped,
        // because the copy would overwrite the real key.
        shouted[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(shouted[0])));
        if (shouted != k.key)
            extended[shouted] = json::array({"wrong", "kind"});
    }
    // The written record has to equal the plain marker object, so no unknown key may leak into the
    // written record.
    expect_reads(extended, object, "with unknown keys");
}

TEST_P(RecordKeys, RequiredKeysAreMissedAndOptionalOnesAreNoneWhenAbsentOrNull) {
    const auto& c = GetParam();
    const json full = marker_object(c);
    for (const auto& k : c.keys) {
        json absent = full;
        absent.erase(k.key);
        json null_given = full;
        null_given[k.key] = nullptr;
        // Identical to null_given; it is kept apart because it is the expected written form, while
        // null_given is the input.
        json with_none = full;
        with_none[k.key] = nullptr;
        if (k.required) {
            expect_fails(absent, "missing field `" + k.key + "`", k.key + " absent");
            // A null on a required key is a type error naming the key's kind, not a missing field.
            expect_fails(null_given, "invalid type: null, expected " + expected_text(k), k.key + " null");
        } else {
            // An absent optional key and a null one both read as none and are written back as
            // null.
            expect_reads(absent, with_none, k.key + " absent");
            expect_reads(null_given, with_none, k.key + " null");
        }
    }
}

TEST_P(RecordKeys, EachKeyKeepsItsOwnKind) {
    const auto& c = GetParam();
    const json full = marker_object(c);
    for (const auto& k : c.keys) {
        for (const auto& p : probes(k)) {
            json input = full;
            input[k.key] = p.value;
            // The label names the key and the probed value, so a failing probe can be found in the
            // output.
            std::string what = k.key + " = " + p.value.dump();
            if (p.error.empty()) {
                json expected = full;
                expected[k.key] = p.result;
                expect_reads(input, expected, what);
                auto r = c.read_back(input);
                // nlohmann's equality treats 2 and 2.0 as equal, so the comparison above cannot
                // tell whether an f64 was written as a float; this check does.
                if (r && k.kind == Kind::F64) {
                    EXPECT_TRUE((*r)[k.key].is_number_float()) << what;
                }
            } else {
                expect_fails(input, p.error, what);
            }
        }
    }
}

TEST_P(RecordKeys, PositionalFormNeedsEveryElement) {
    const auto& c = GetParam();
    const auto n = c.keys.size();
    json shorter = marker_array(c);
    // Drops only the last element, giving n - 1 elements, which must fail with the reader's length
    // message.
    shorter.erase(shorter.size() - 1);
    expect_fails(shorter, "invalid length " + std::to_string(n - 1) + ", expected " + positional_text(c),
                 "short");
    expect_fails(json::array(), "invalid length 0, expected " + positional_text(c), "empty");
    json longer = marker_array(c);
    longer.push_back(nullptr);
    // Too many elements give a different message from too few: "expected fewer elements in array"
    // instead of the struct description.
    expect_fails(longer, "invalid length " + std::to_string(n + 1) + ", expected fewer elements in array",
                 "long");
    // A scalar or null is neither an object nor an array, and the error names the record's struct.
    expect_fails(json(5), "invalid type: integer `5`, expected struct " + c.name, "number");
    expect_fails(json("x"), "invalid type: string \"x\", expected struct " + c.name, "string");
    expect_fails(json(nullptr), "invalid type: null, expected struct " + c.name, "null");
}

TEST_P(RecordKeys, EmptyObjectMissesTheFirstRequiredKey) {
    const auto& c = GetParam();
    const Key* first_required = nullptr;
    json all_none = json::object();
    for (const auto& k : c.keys) {
        // Remembers only the first required key in table order, because the reader reports that
        // one when all keys are missing.
        if (k.required && !first_required)
            first_required = &k;
        all_none[k.key] = nullptr;
    }
    if (first_required) {
        expect_fails(json::object(), "missing field `" + first_required->key + "`", "{}");
    } else {
        // A record whose keys are all optional reads {} as every key none, which is written back
        // as null.
        expect_reads(json::object(), all_none, "{}");
    }
}

// The test name suffix is each row's name, so row names must be unique and usable as GoogleTest
// names.
INSTANTIATE_TEST_SUITE_P(Nymea, RecordKeys, ::testing::ValuesIn(all_records()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace handshake_hems_keys_test
}  // namespace vandrel::nymea
