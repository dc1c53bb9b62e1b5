/*
 * Checks how CloudConfiguration and the two messages that carry it are read from JSON, by key name
 * or by position, through deserialize_cloud_configuration, deserialize_get_cloud_configuration and
 * from_value, and how its debug form names each flag.
 */
#include "nymea/cloud_configuration.hpp"

#include "json/reader.hpp"
#include "json/tree_codec.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vandrel::nymea {
namespace cloud_configuration_test {
namespace {

using nlohmann::json;
namespace js = vandrel::json;

TEST(CloudConfiguration, EachKeySetsItsOwnFlag) {
    struct Case {
        const char* key;
        CloudConfiguration expected;
    };
    // Each case turns on one key of an otherwise all-false object, so a flag read from the wrong
    // key would show. The positional array gives the flags in the order cloud, energy monitoring,
    // research data.
    for (const auto& c : {Case{"cloudConnectionEnabled", {true, false, false}},
                          Case{"energyMonitoringEnabled", {false, true, false}},
                          Case{"researchDataEnabled", {false, false, true}}}) {
        json value{{"cloudConnectionEnabled", false},
                   {"energyMonitoringEnabled", false},
                   {"researchDataEnabled", false}};
        value[c.key] = true;
        auto config = deserialize_cloud_configuration(value);
        ASSERT_TRUE(config.has_value()) << config.error().to_string();
        EXPECT_EQ(*config, c.expected) << c.key;
    }

    auto positional = deserialize_cloud_configuration(json::array({true, false, true}));
    ASSERT_TRUE(positional.has_value());
    EXPECT_TRUE(positional->cloud_enabled);
    EXPECT_FALSE(positional->energy_monitoring_enabled);
    EXPECT_TRUE(positional->research_data_enabled);
}

TEST(CloudConfiguration, DebugFormNamesEveryFlag) {
    EXPECT_EQ(debug(CloudConfiguration{true, true, false}),
              "CloudConfiguration { cloud_enabled: true, energy_monitoring_enabled: true, "
              "research_data_enabled: false "
              "}");
    EXPECT_EQ(
        debug(CloudConfiguration{false, false, true}),
        "CloudConfiguration { cloud_enabled: false, energy_monitoring_enabled: false, research_data_enabled: "
        "true }");
}

// Absent params are a valid reply without a configuration, while an object that lacks
// cloudConfiguration is an error; unknown keys such as other are ignored.
TEST(GetCloudConfiguration, AbsentParamsGiveNoneWithoutAnError) {
    auto absent = deserialize_get_cloud_configuration(std::nullopt);
    ASSERT_TRUE(absent.has_value());
    EXPECT_FALSE(absent->has_value());

    auto empty = deserialize_get_cloud_configuration(json::object());
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().to_string(), "missing field `cloudConfiguration`");

    auto reply = deserialize_get_cloud_configuration(
        json{{"cloudConfiguration", json::array({false, true, true})}, {"other", "ignored"}});
    ASSERT_TRUE(reply.has_value()) << reply.error().to_string();
    ASSERT_TRUE(reply->has_value());
    EXPECT_EQ((*reply)->cloud_configuration, (CloudConfiguration{false, true, true}));
}

// The keys of the nested object come in a different order from the struct's fields, and a string
// where the configuration belongs fails with the struct named as the expected type.
TEST(CloudConfigurationChanged, ReadsTheNotificationParams) {
    auto params = js::parse_value(
        R"({"cloudConfiguration":{"researchDataEnabled":false,"cloudConnectionEnabled":true,"energyMonitoringEnabled":true}})");
    ASSERT_TRUE(params.has_value());
    auto changed = js::from_value<CloudConfigurationChanged>(std::move(*params));
    ASSERT_TRUE(changed.has_value()) << changed.error().to_string();
    EXPECT_EQ(changed->cloud_configuration, (CloudConfiguration{true, true, false}));

    auto bad = js::from_value<CloudConfigurationChanged>(json{{"cloudConfiguration", "on"}});
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().to_string(), "invalid type: string \"on\", expected struct CloudConfiguration");
}

}  // namespace
}  // namespace cloud_configuration_test
}  // namespace vandrel::nymea
