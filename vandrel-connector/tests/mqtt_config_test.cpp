/*
 * Checks how build_mqtt_config turns a Configuration into the MqttConfig the cloud link uses,
 * which missing setting it names when it fails, how debug prints the result with the password
 * hidden, and how cloud_preferences_override fills in the three cloud switches. Each parameterised
 * case starts from complete_settings and applies its own change. The build cases also apply a
 * matching edit to one expected MqttConfig, so each case states only how it differs from the
 * defaults.
 */
#include "settings/mqtt_config.hpp"
#include "run_loop.hpp"
#include "settings/url.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

namespace vandrel::daemon {
namespace mqtt_config_test {
namespace {

// A text that does not parse fails the calling test here and yields a default Url, so the test
// still runs on and fails on its own checks.
Url url(std::string_view text) {
    auto parsed = parse_url(text);
    EXPECT_TRUE(parsed) << text;
    return parsed ? *parsed : Url{};
}

// Fills every setting that build_mqtt_config insists on and leaves the port and client id unset,
// so the build cases see their defaults.
Configuration complete_settings() {
    Configuration config;
    config.gateway_id = "gw-1";
    config.mqtt_url = url("mqtts://broker.example.com:8883");
    config.mqtt_username = "device-user";
    config.mqtt_password = "s3cr\"et";
    return config;
}

// change edits the settings before the build; expect makes the matching edit to the default
// MqttConfig it is compared with.
struct BuildCase {
    std::string name;
    std::function<void(Configuration&)> change;
    std::function<void(MqttConfig&)> expect;
};

class MqttConfigBuild : public ::testing::TestWithParam<BuildCase> {};

TEST_P(MqttConfigBuild, TakesTheSettingsAsTheCloudLinkNeedsThem) {
    auto config = complete_settings();
    GetParam().change(config);
    // The defaults traced from complete_settings: the host comes from the URL, the broker port is
    // 8884 rather than the URL's 8883, the client id falls back to the username, keep-alive is 30
    // and the connection timeout 100, and TLS is on for the mqtts scheme.
    MqttConfig expected{"broker.example.com", 8884, "gw-1", "device-user", "device-user",
                        "s3cr\"et",           30,   100,    true};
    GetParam().expect(expected);
    auto built = build_mqtt_config(config);
    // On failure the error is shown as text; on a mismatch debug prints the built value with its
    // password redacted.
    ASSERT_TRUE(built) << to_string(built.error());
    EXPECT_EQ(*built, expected) << debug(*built);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, MqttConfigBuild,
    ::testing::Values(
        // A port in the URL is not the broker port.
        BuildCase{"Defaults", [](Configuration&) {}, [](MqttConfig&) {}},
        BuildCase{"PortSetting", [](Configuration& c) { c.mqtt_port = 1883; },
                  [](MqttConfig& m) { m.broker_port = 1883; }},
        BuildCase{"OtherScheme", [](Configuration& c) { c.mqtt_url = url("mqtt://broker.example.com"); },
                  [](MqttConfig& m) { m.use_tls = false; }},
        BuildCase{"SchemeInUpperCase",
                  [](Configuration& c) { c.mqtt_url = url("MQTTS://broker.example.com"); },
                  [](MqttConfig&) {}},
        // Ready for name resolution: the brackets are not part of the address.
        BuildCase{"BracketedIpv6Host",
                  [](Configuration& c) { c.mqtt_url = url("mqtts://[2001:db8::1]:8883"); },
                  [](MqttConfig& m) { m.broker_address = "2001:db8::1"; }},
        BuildCase{"EmptyClientIdIsKept", [](Configuration& c) { c.mqtt_client_id = ""; },
                  [](MqttConfig& m) { m.client_id = ""; }},
        BuildCase{"ClientIdSetting", [](Configuration& c) { c.mqtt_client_id = "client-7"; },
                  [](MqttConfig& m) { m.client_id = "client-7"; }},
        BuildCase{"EmptyTextsPass",
                  [](Configuration& c) {
                      // Empty texts count as present; only an unset setting is missing. The
                      // expected client id also becomes empty, since it follows the now empty
                      // username.
                      c.gateway_id = "";
                      c.mqtt_username = "";
                      c.mqtt_password = "";
                  },
                  [](MqttConfig& m) { m.gateway_id = m.client_id = m.user = m.password = ""; }}),
    [](const auto& info) { return info.param.name; });

struct MissingCase {
    std::string name;
    std::function<void(Configuration&)> change;
    std::string message;
};

class MqttConfigMissing : public ::testing::TestWithParam<MissingCase> {};

// Settings are checked in a fixed order, and the message names only the first one that fails.
TEST_P(MqttConfigMissing, NamesTheFirstMissingSetting) {
    auto config = complete_settings();
    GetParam().change(config);
    auto built = build_mqtt_config(config);
    ASSERT_FALSE(built);
    EXPECT_EQ(to_string(built.error()), GetParam().message);
}

// AllFour shows the order: with every setting gone, the URL's host is reported before the gateway
// id, the username and the password.
INSTANTIATE_TEST_SUITE_P(
    Settings, MqttConfigMissing,
    ::testing::Values(MissingCase{"AllFour", [](Configuration& c) { c = Configuration{}; },
                                  "Invalid MQTT URL: missing host"},
                      MissingCase{"UrlWithoutHost",
                                  [](Configuration& c) { c.mqtt_url = url("mqtts:broker"); },
                                  "Invalid MQTT URL: missing host"},
                      MissingCase{"GatewayId", [](Configuration& c) { c.gateway_id.reset(); },
                                  "Missing gateway_id in configuration"},
                      MissingCase{"UsernameBeforePassword",
                                  [](Configuration& c) {
                                      // With both unset, the username is named, so it is checked
                                      // before the password.
                                      c.mqtt_username.reset();
                                      c.mqtt_password.reset();
                                  },
                                  "Missing MQTT username in configuration"},
                      MissingCase{"Password", [](Configuration& c) { c.mqtt_password.reset(); },
                                  "Missing MQTT password in configuration"}),
    [](const auto& info) { return info.param.name; });

// The record of the prepared settings goes to the journal unfiltered; it must not carry the password.
TEST(MqttConfigDebug, RedactsThePasswordAndShowsEverythingElse) {
    auto built = build_mqtt_config(complete_settings());
    ASSERT_TRUE(built);
    // A distinctive password is set after building, so the search for it cannot be satisfied by
    // any other field.
    built->password = "hunter2-very-secret";
    const auto text = debug(*built);
    EXPECT_EQ(text,
              "MqttConfig { broker_address: \"broker.example.com\", broker_port: 8884, gateway_id: \"gw-1\", "
              "client_id: \"device-user\", user: \"device-user\", password: <redacted>, keep_alive: 30, "
              "connection_timeout: 100, use_tls: true }");
    EXPECT_EQ(text.find("hunter2"), std::string::npos);
}

// An empty expected value means that no override applies.
struct OverrideCase {
    std::string name;
    std::optional<bool> cloud, monitoring, research;
    std::optional<nymea::CloudConfiguration> expected;
};

class CloudPreferencesOverride : public ::testing::TestWithParam<OverrideCase> {};

TEST_P(CloudPreferencesOverride, UnsetSwitchesTakeTheirDefaults) {
    Configuration config;
    config.cloud_enabled = GetParam().cloud;
    config.energy_monitoring_enabled = GetParam().monitoring;
    config.research_data_enabled = GetParam().research;
    EXPECT_EQ(cloud_preferences_override(config), GetParam().expected);
}

// Any switch left unset takes its default (cloud on, monitoring on, research off). No override is
// produced only when all three are unset.
INSTANTIATE_TEST_SUITE_P(
    Settings, CloudPreferencesOverride,
    ::testing::Values(
        OverrideCase{"NoneSet", {}, {}, {}, std::nullopt},
        OverrideCase{"OnlyResearchOff", {}, {}, false, nymea::CloudConfiguration{true, true, false}},
        OverrideCase{"OnlyCloudOff", false, {}, {}, nymea::CloudConfiguration{false, true, false}},
        OverrideCase{"OnlyMonitoringOff", {}, false, {}, nymea::CloudConfiguration{true, false, false}},
        OverrideCase{"AllSet", false, false, true, nymea::CloudConfiguration{false, false, true}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace mqtt_config_test
}  // namespace vandrel::daemon
