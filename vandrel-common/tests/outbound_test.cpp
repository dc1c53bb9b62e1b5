/*
 * Pins the exact JSON that serialize_outbound_payload writes for each kind of OutboundMessage
 * (telemetry, metrics, events and responses) and the text outbound_debug gives for them. The uuid
 * and at helpers dereference their parse results unchecked, so they take only literals known to
 * parse. payload turns a write error into an "error: " string so that a failure shows up in the
 * comparison.
 */
#include "model/outbound.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace vandrel::common {
namespace outbound_test {
namespace {

json::Uuid uuid(const char* text) {
    return *json::parse_uuid(text);
}

DateTime at(const char* rfc3339) {
    return *parse_rfc3339(rfc3339);
}

std::string payload(const OutboundMessage& m) {
    auto p = serialize_outbound_payload(m);
    return p.has_value() ? *p : "error: " + p.error().message;
}

// A measurement without a name leaves the "name" key out rather than writing null. The kind is
// written in snake case, and a whole-valued double such as 80 keeps its ".0".
TEST(Outbound, TelemetryWorkedExample) {
    AssetSnapshot s;
    s.asset_uuid = uuid("6f1c2a9e-8d3b-5e47-a1f0-2b9c4d7e3a58");
    s.timestamp = at("2025-03-14T09:26:53.589793238Z");
    s.measurements.push_back({uuid("b7e2d4c1-3f5a-4e8b-9c6d-1a2b3c4d5e6f"), "currentPower",
                              SignalKind::ElectricPowerMinus, Quantity{Power{1.25, PowerUnit::KiloWatt}}});
    s.measurements.push_back({uuid("c3d4e5f6-a7b8-4c9d-8e0f-1a2b3c4d5e60"), std::nullopt, SignalKind::Soc,
                              Quantity{Percentage0to100{80.0, PercentageUnit::Percent}}});
    s.interfaces = std::vector<std::string>{"energymeter", "smartmeterconsumer"};
    EXPECT_EQ(
        payload(OutboundMessage::telemetry(s)),
        R"({"AssetSnapshot":{"asset_uuid":"6f1c2a9e-8d3b-5e47-a1f0-2b9c4d7e3a58","timestamp":"2025-03-14T09:26:53.589793238Z","measurements":[{"signal_id":"b7e2d4c1-3f5a-4e8b-9c6d-1a2b3c4d5e6f","name":"currentPower","kind":"electric_power_minus","quantity":{"Power":{"quantity":1.25,"unit":"kW"}}},{"signal_id":"c3d4e5f6-a7b8-4c9d-8e0f-1a2b3c4d5e60","kind":"soc","quantity":{"Percentage0to100":{"quantity":80.0,"unit":"%"}}}],"interfaces":["energymeter","smartmeterconsumer"]}})");
}

// Timestamps go out in UTC with the fraction padded to groups of three digits: .5 becomes .500,
// .0015 becomes .001500, and whole seconds have no fraction. 11:26:53+02:00 becomes 09:26:53Z.
// Absent interfaces are omitted.
TEST(Outbound, SnapshotInterfacesAndTimestampFractions) {
    AssetSnapshot s;
    s.asset_uuid = uuid("6f1c2a9e-8d3b-5e47-a1f0-2b9c4d7e3a58");
    const std::pair<const char*, const char*> stamps[] = {
        {"2025-03-14T09:26:53Z", "2025-03-14T09:26:53Z"},
        {"2025-03-14T09:26:53.5Z", "2025-03-14T09:26:53.500Z"},
        {"2025-03-14T09:26:53.0015Z", "2025-03-14T09:26:53.001500Z"},
        {"2025-03-14T09:26:53.000000007Z", "2025-03-14T09:26:53.000000007Z"},
        {"2025-03-14T11:26:53+02:00", "2025-03-14T09:26:53Z"},
    };
    for (const auto& [in, out] : stamps) {
        s.timestamp = at(in);
        EXPECT_EQ(
            payload(OutboundMessage::telemetry(s)),
            std::string(
                R"({"AssetSnapshot":{"asset_uuid":"6f1c2a9e-8d3b-5e47-a1f0-2b9c4d7e3a58","timestamp":")") +
                out + R"(","measurements":[]}})");
    }
    s.timestamp = at("2025-03-14T09:26:53Z");
    // An empty but present interfaces list is written as [], unlike an absent one.
    s.interfaces = std::vector<std::string>{};
    EXPECT_EQ(
        payload(OutboundMessage::telemetry(s)),
        R"({"AssetSnapshot":{"asset_uuid":"6f1c2a9e-8d3b-5e47-a1f0-2b9c4d7e3a58","timestamp":"2025-03-14T09:26:53Z","measurements":[],"interfaces":[]}})");

    // A list of snapshots is written under MultiAssetSnapshot as bare snapshot objects, without
    // the AssetSnapshot wrapper a single one gets.
    OutboundMessage multi{TelemetryPayload{std::vector<AssetSnapshot>{}}};
    EXPECT_EQ(payload(multi), R"({"MultiAssetSnapshot":[]})");
    // Cleared so that both copies omit interfaces and match `one`.
    s.interfaces.reset();
    OutboundMessage two{TelemetryPayload{std::vector<AssetSnapshot>{s, s}}};
    const std::string one =
        R"({"asset_uuid":"6f1c2a9e-8d3b-5e47-a1f0-2b9c4d7e3a58","timestamp":"2025-03-14T09:26:53Z","measurements":[]})";
    EXPECT_EQ(payload(two), R"({"MultiAssetSnapshot":[)" + one + "," + one + "]}");
}

TEST(Outbound, EveryOtherKind) {
    // Non-finite metric values become null, and 1e16 is written as 1e+16. In strings, quote,
    // backslash and newline are escaped and control bytes become hex escapes, while slash and
    // non-ASCII bytes pass unchanged. Notification params come out with their keys sorted. A
    // response writes only its payload, not the id passed to response(), and InvokeCommand always
    // writes both of its fields.
    const std::pair<OutboundMessage, const char*> cases[] = {
        {OutboundMessage{Metric{0.42, std::nullopt}}, R"({"cpu_load":0.42,"cpu_temp":null})"},
        {OutboundMessage{Metric{std::nan(""), 1e16}}, R"({"cpu_load":null,"cpu_temp":1e+16})"},
        {OutboundMessage::event({ClaimingEvent{"a\"b\\c\nd\x01/é"}}),
         "{\"Claiming\":{\"code_challenge\":\"a\\\"b\\\\c\\nd\\u0001/é\"}}"},
        {OutboundMessage::event({NymeaNotification{
             NymeaId{31}, "Integrations.StateChanged",
             *json::parse_value(R"({"value":5,"thingId":"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"})")}}),
         R"({"NymeaNotification":{"id":31,"notification":"Integrations.StateChanged","params":{"thingId":"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d","value":5}}})"},
        {OutboundMessage::response({UpdateSettingsResponse{}}, NymeaId{1}), R"({"UpdateSettings":null})"},
        {OutboundMessage::response({UpdateSettingsResponse{"done"}}, NymeaId{1}),
         R"({"UpdateSettings":"done"})"},
        {OutboundMessage::response({InvokeCommandResponse{}}, NymeaId{1}),
         R"({"InvokeCommand":{"display_message":null,"error":null}})"},
        {OutboundMessage::response({InvokeCommandResponse{"ok", "bad"}}, NymeaId{1}),
         R"({"InvokeCommand":{"display_message":"ok","error":"bad"}})"},
        {OutboundMessage::nymea_error(NymeaId{4294967295u}, "Unknown error"),
         R"({"Nymea":{"id":4294967295,"value":{"Err":"Unknown error"}}})"},
    };
    for (const auto& [message, expected] : cases) {
        EXPECT_EQ(payload(message), expected);
    }
}

// The asset is written by serialize_asset and embedded unchanged as the "asset" value; the change
// type goes out as its variant name.
TEST(Outbound, AssetChangeEmbedsTheAssetObject) {
    Asset asset;
    asset.id = uuid("6f1c2a9e-8d3b-5e47-a1f0-2b9c4d7e3a58");
    asset.label = "Meter";
    std::string asset_json;
    ASSERT_TRUE(serialize_asset(asset_json, asset).has_value());
    EXPECT_EQ(payload(OutboundMessage::event({AssetChangeEvent{AssetChangeType::Deleted, asset}})),
              R"({"AssetChange":{"change_type":"Deleted","asset":)" + asset_json + "}}");
}

// An Energy held in WattHour cannot be written. That one measurement fails the whole payload with
// the quantity writer's message rather than being dropped.
TEST(Outbound, UnwritableQuantityFailsTheWholePayload) {
    AssetSnapshot s;
    s.measurements.push_back(
        {json::Uuid{}, std::nullopt, SignalKind::Soc, Quantity{Energy{1.0, EnergyUnit::WattHour}}});
    auto p = serialize_outbound_payload(OutboundMessage::telemetry(s));
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().message, "the enum variant EnergyUnit::WattHour cannot be serialized");
}

// Debug text names each layer: the message kind, the payload variant, then the struct with its
// fields. A response shows its payload and id as a pair. Absent values read None, empty params
// read Null, a default uuid is all zeros, and the timestamp keeps three fraction digits.
TEST(Outbound, DebugForms) {
    EXPECT_EQ(outbound_debug(OutboundMessage{Metric{0.5, std::nullopt}}),
              "Metric(Metric { cpu_load: 0.5, cpu_temp: None })");
    EXPECT_EQ(outbound_debug(OutboundMessage::nymea_error(NymeaId{5}, "x")),
              "Response((Nymea(NymeaResponse { id: NymeaId(5), value: Err(\"x\") }), NymeaId(5)))");
    EXPECT_EQ(outbound_debug(OutboundMessage::event({NymeaNotification{NymeaId{3}, "A.B", nullptr}})),
              "Event(NymeaNotification(NymeaNotification { id: NymeaId(3), notification: \"A.B\", params: "
              "Null }))");
    AssetSnapshot s;
    s.timestamp = at("2025-03-14T09:26:53.5Z");
    EXPECT_EQ(outbound_debug(OutboundMessage::telemetry(s)),
              "Telemetry(AssetSnapshot(AssetSnapshot { asset_uuid: 00000000-0000-0000-0000-000000000000, "
              "timestamp: "
              "2025-03-14T09:26:53.500Z, measurements: [], interfaces: None }))");
}

}  // namespace
}  // namespace outbound_test
}  // namespace vandrel::common
