/*
 * Checks how `compute_asset_identifiers` gives each thing an asset id. It derives an identity from
 * serial-number or MAC params or a serial-number state, and falls back to a text built from the
 * thing's params when no identity is found. Ids of other things inside params are replaced by
 * those things' identifiers, and things that would collide are separated. A name cache passed in
 * must give the same results as a fresh computation, with `end_refresh` called after each run.
 * `identity_name` and `ems_gateway_id` are checked against fixed expected values.
 */
#include "things/asset_identifier.hpp"
#include "things/things_store.hpp"

#include "log_capture.hpp"
#include "things_test_support.hpp"

#include <gtest/gtest.h>

namespace vandrel::nymea::test {

using vandrel::testing::LogCapture;

namespace asset_identifier_test {
namespace {

const std::string kClass = "3f6d1a2e-0b7c-4d58-9e21-7a4c5b6d8e90";
const std::string kServer = "5c2e8f14-6a3b-4d97-b1e0-2f4a6c8d0e13";
const std::string kSerialType = "11111111-0000-4000-8000-000000000001";
const std::string kMacType = "11111111-0000-4000-8000-000000000002";
const std::string kSerialState = "11111111-0000-4000-8000-000000000003";
const std::string kOtherType = "11111111-0000-4000-8000-000000000004";
// The expected identifiers were computed apart from this code (uuid5 over the same texts).
const std::string kIdentityExample = "efb0014a-f84a-5842-9927-8304b5d9d9c6";
const std::string kFallbackExample = "a17a6dc5-154d-56ec-a291-d97180b21d93";

// The id is copied out before `c` is moved into the map.
ThingClassMap classes_with(ThingClass c) {
    ThingClassMap classes;
    const auto id = c.id;
    classes.emplace(id, std::move(c));
    return classes;
}

// Two param types can carry an identity (`serialNumber`, `mac`), alongside a plain `address` param
// and a `serialNumber` state.
ThingClass identity_class() {
    ThingClass c;
    c.id = uuid(kClass);
    c.param_types = {param_type(kSerialType, "serialNumber"), param_type(kMacType, "mac"),
                     param_type(kOtherType, "address")};
    c.state_types = {state_type(kSerialState, "serialNumber", ParamValueType::String)};
    return c;
}

std::string id(const AssetIdentifierMap& map, const std::string& thing_id) {
    // `at` throws if the thing got no identifier, which fails the test.
    return json::uuid_to_string(map.at(uuid(thing_id)));
}

TEST(AssetIdentifier, IdentityNameIsTheExampleByteForByte) {
    // Compact JSON with `thing_class_id` before `identity`; the identifier is derived from this
    // exact text, so key order and spacing matter.
    EXPECT_EQ(identity_name(uuid(kClass), "SN-0001"),
              R"({"thing_class_id":"3f6d1a2e-0b7c-4d58-9e21-7a4c5b6d8e90","identity":"SN-0001"})");
    const std::string thing_id = "aaaaaaaa-0000-4000-8000-000000000001";
    auto ids = compute_asset_identifiers({thing(thing_id, kClass, {param(kSerialType, "SN-0001")})},
                                         uuid(kServer), classes_with(identity_class()));
    EXPECT_EQ(id(ids, thing_id), kIdentityExample);
}

// The thing has no identity-bearing param, so the fallback applies; it includes the untyped `true`
// param.
TEST(AssetIdentifier, FallbackNameSortsTheParamKeys) {
    ThingClass c;
    c.id = uuid(kClass);
    c.param_types = {param_type("b7e4c2a1-9d3f-4e86-a5b0-1c2d3e4f5a6b", "address"),
                     param_type("4a9b8c7d-6e5f-4a3b-9c1d-0e2f3a4b5c6d", "port", ParamValueType::Int)};
    const std::string thing_id = "aaaaaaaa-0000-4000-8000-000000000002";
    auto ids = compute_asset_identifiers(
        {thing(thing_id, kClass,
               {param("b7e4c2a1-9d3f-4e86-a5b0-1c2d3e4f5a6b", "abc"),
                param("4a9b8c7d-6e5f-4a3b-9c1d-0e2f3a4b5c6d", 42), param(std::nullopt, true)})},
        uuid(kServer), classes_with(c));
    EXPECT_EQ(id(ids, thing_id), kFallbackExample);
    // Without a class the same thing gets the same fallback: nothing of the class enters the text.
    auto classless = compute_asset_identifiers(
        {thing(thing_id, kClass,
               {param("b7e4c2a1-9d3f-4e86-a5b0-1c2d3e4f5a6b", "abc"),
                param("4a9b8c7d-6e5f-4a3b-9c1d-0e2f3a4b5c6d", 42), param(std::nullopt, true)})},
        uuid(kServer), {});
    // Giving no class map at all yields the same id, so the class's param types do not enter the
    // fallback text.
    EXPECT_EQ(id(classless, thing_id), kFallbackExample);
}

TEST(AssetIdentifier, IdentityPrecedence) {
    struct Case {
        const char* what;
        std::vector<Param> params;
        std::vector<State> states;
        std::optional<std::string> identity;  // none: the fallback
    };
    // The serial param wins over the MAC whatever their order. An empty or non-string serial is
    // skipped in favour of the MAC. A serial state is taken as its JSON text, so 12345 becomes
    // "12345" and "" becomes two quote characters. A null state and an untyped param give no
    // identity.
    const Case cases[] = {
        {"serial number first", {param(kMacType, "00:11"), param(kSerialType, "SN")}, {}, "SN"},
        {"empty serial, then the MAC", {param(kSerialType, ""), param(kMacType, "00:11")}, {}, "00:11"},
        {"numeric serial passed over", {param(kSerialType, 7), param(kMacType, "00:11")}, {}, "00:11"},
        {"serial state as JSON text", {}, {state(kSerialState, 12345)}, "12345"},
        {"empty serial state as two quotes", {}, {state(kSerialState, "")}, "\"\""},
        {"null serial state passed over", {}, {state(kSerialState, nullptr)}, std::nullopt},
        {"a param without a type is no identity", {param(std::nullopt, "SN")}, {}, std::nullopt},
    };
    const std::string thing_id = "aaaaaaaa-0000-4000-8000-000000000003";
    for (const auto& c : cases) {
        auto ids = compute_asset_identifiers({thing(thing_id, kClass, c.params, c.states)}, uuid(kServer),
                                             classes_with(identity_class()));
        if (c.identity) {
            EXPECT_EQ(ids.at(uuid(thing_id)), make_asset_identifier(uuid(kClass), *c.identity)) << c.what;
        } else {
            // Without a class no identity can be found, so the classless result is exactly the
            // fallback the case expects.
            auto classless =
                compute_asset_identifiers({thing(thing_id, kClass, c.params, c.states)}, uuid(kServer), {});
            EXPECT_EQ(ids.at(uuid(thing_id)), classless.at(uuid(thing_id))) << c.what;
        }
    }
}

TEST(AssetIdentifier, AParamNamingAnotherThingNamesItByItsIdentifier) {
    const std::string a = "aaaaaaaa-0000-4000-8000-00000000000a";
    const std::string b = "bbbbbbbb-0000-4000-8000-00000000000b";
    auto with_b_serial = [&](std::optional<std::string> serial) {
        std::vector<Param> b_params;
        if (serial) {
            b_params.push_back(param(kSerialType, *serial));
        }
        // A names B in braces and upper case; any UUID form counts.
        return compute_asset_identifiers(
            {thing(a, kClass, {param(kOtherType, "{BBBBBBBB-0000-4000-8000-00000000000B}")}),
             thing(b, kClass, b_params)},
            uuid(kServer), classes_with(identity_class()));
    };
    auto before = with_b_serial(std::nullopt);
    auto after = with_b_serial("SN-B");
    // Giving B a serial changes B's identifier and, through A's param that names B, A's identifier
    // as well.
    EXPECT_NE(before.at(uuid(b)), after.at(uuid(b)));
    EXPECT_NE(before.at(uuid(a)), after.at(uuid(a))) << "A's text holds B's identifier";

    // A UUID of no fetched thing, and the thing's own id, enter the text as sent.
    auto raw = compute_asset_identifiers({thing(a, kClass, {param(kOtherType, a)})}, uuid(kServer), {});
    auto other = compute_asset_identifiers({thing(a, kClass, {param(kOtherType, b)})}, uuid(kServer), {});
    EXPECT_NE(raw.at(uuid(a)), other.at(uuid(a)));
}

TEST(AssetIdentifier, ACycleEndsAndDependsOnTheListOrder) {
    const std::string a = "aaaaaaaa-0000-4000-8000-00000000000a";
    const std::string b = "bbbbbbbb-0000-4000-8000-00000000000b";
    Thing ta = thing(a, kClass, {param(kOtherType, b)});
    Thing tb = thing(b, kClass, {param(kOtherType, a)});
    // A and B name each other; the computation still ends, but A's identifier depends on which of
    // the two comes first.
    auto ab = compute_asset_identifiers({ta, tb}, uuid(kServer), {});
    auto ba = compute_asset_identifiers({tb, ta}, uuid(kServer), {});
    EXPECT_NE(ab.at(uuid(a)), ba.at(uuid(a)));
    EXPECT_NE(ab.at(uuid(a)), ab.at(uuid(b)));
}

TEST(AssetIdentifier, ThingsThatWouldShareAnIdentifierAreToldApart) {
    LogCapture logs;
    const std::string first = "10000000-0000-4000-8000-000000000000";
    const std::string second = "20000000-0000-4000-8000-000000000000";
    const std::string third = "30000000-0000-4000-8000-000000000000";
    // Same class, same serial number; the list order is not the thing-id order.
    auto ids =
        compute_asset_identifiers({thing(second, kClass, {param(kSerialType, "SN"), param(kOtherType, "b")}),
                                   thing(first, kClass, {param(kSerialType, "SN"), param(kOtherType, "a")})},
                                  uuid(kServer), classes_with(identity_class()));
    // The lower thing id keeps the plain identity identifier, even though it is listed second.
    EXPECT_EQ(ids.at(uuid(first)), make_asset_identifier(uuid(kClass), "SN"));
    EXPECT_NE(ids.at(uuid(second)), ids.at(uuid(first)));
    // The warning lists the colliding thing ids in ascending order.
    EXPECT_TRUE(logs->has(log::Level::Warn, "Things [" + first + ", " + second + "] would share"));

    // Alike in every param too: the later ones are named by their thing id.
    auto alike = compute_asset_identifiers(
        {thing(third, kClass, {param(kSerialType, "")}), thing(second, kClass, {param(kSerialType, "")}),
         thing(first, kClass, {param(kSerialType, "")})},
        uuid(kServer), classes_with(identity_class()));
    EXPECT_NE(alike.at(uuid(first)), uuid(first));
    EXPECT_EQ(alike.at(uuid(second)), uuid(second));
    EXPECT_EQ(alike.at(uuid(third)), uuid(third));
}

TEST(AssetIdentifier, ACacheOfNamesGivesTheIdentifiersOfAFreshComputation) {
    const std::string a = "aaaaaaaa-0000-4000-8000-00000000000a";
    const std::string b = "bbbbbbbb-0000-4000-8000-00000000000b";
    const std::string c = "cccccccc-0000-4000-8000-00000000000c";
    // B names A, so B's name changes with A's identifier; C shows no identity.
    const auto installation = [&](const std::string& a_serial, bool with_c) {
        std::vector<Thing> things{thing(a, kClass, {param(kSerialType, a_serial)}),
                                  thing(b, kClass, {param(kOtherType, a)})};
        if (with_c) {
            things.push_back(thing(c, kClass, {param(kOtherType, "c")}));
        }
        return things;
    };
    struct Step {
        const char* what;
        std::vector<Thing> things;
        std::size_t names_kept;
    };
    // Each step's count is the number of names the cache holds after `end_refresh`; the name of
    // removed C is gone after step four.
    const Step steps[] = {
        {"first refresh", installation("SN-1", true), 3},
        {"nothing changed", installation("SN-1", true), 3},
        {"A's serial changed", installation("SN-2", true), 3},
        {"C removed", installation("SN-2", false), 2},
        {"back to the first", installation("SN-1", true), 3},
    };
    const auto classes = classes_with(identity_class());
    AssetNameCache names;
    for (const auto& step : steps) {
        // The cache carries over between steps, so serial changes and removals must not leave
        // stale names in the results.
        const auto cached = compute_asset_identifiers(step.things, uuid(kServer), classes, &names);
        names.end_refresh();
        EXPECT_EQ(cached, compute_asset_identifiers(step.things, uuid(kServer), classes)) << step.what;
        EXPECT_EQ(names.size(), step.names_kept) << step.what;
    }
}

TEST(AssetIdentifier, EmsGatewayIdIsNamedAfterTheServer) {
    // Derived from the server id alone; the expected value is fixed text.
    EXPECT_EQ(json::uuid_to_string(ems_gateway_id(uuid(kServer))), "9446846f-d49b-59c1-9889-ce12e1bd0be5");
}

}  // namespace
}  // namespace asset_identifier_test
}  // namespace vandrel::nymea::test
