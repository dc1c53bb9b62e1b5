#include "configuration.hpp"

#include "log_capture.hpp"
#include "temp_directory.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace vandrel::daemon {
namespace configuration_test {
namespace {

using testing::TempDir;

class ConfigurationTest : public vandrel::testing::LogCaptureTest {
  protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        dir_.write("serialnumber", "VX-1234\n");
        sources_.serial_number_file = dir_ / "serialnumber";
        sources_.settings.system = dir_ / "etc/Settings.toml";
        sources_.settings.local = dir_ / "Settings.toml";
        sources_.environment = EnvironmentVars{};
    }

    boost::system::result<Configuration, ConfigurationError> load(const CliArgs& args = {}) {
        return load_configuration(args, sources_);
    }
    std::string load_error(const CliArgs& args = {}) {
        auto result = load(args);
        return result ? std::string("<loaded>") : result.error().to_string();
    }

    // Each record as its target and message.
    std::vector<std::string> logged() const {
        std::vector<std::string> out;
        for (const auto& line : sink->lines()) {
            out.push_back(line.target + " " + line.message);
        }
        return out;
    }

    TempDir dir_;
    ConfigurationSources sources_;
};

TEST_F(ConfigurationTest, DefaultsWithSerialNumberFile) {
    auto config = load();
    ASSERT_TRUE(config) << config.error().to_string();
    EXPECT_EQ(format_socket_address(config->nymea_addr), "127.0.0.1:2223");
    EXPECT_EQ(config->poll_interval, 900u);
    EXPECT_EQ(config->serial_number, "VX-1234");
    EXPECT_FALSE(config->gateway_id || config->mqtt_url || config->mqtt_port || config->mqtt_username ||
                 config->mqtt_password || config->mqtt_client_id || config->enroll_api_url ||
                 config->mender_jwt || config->mender_device_uuid || config->hems_server_uuid ||
                 config->cloud_enabled || config->energy_monitoring_enabled || config->research_data_enabled);
    EXPECT_TRUE(logged().empty());
}

TEST_F(ConfigurationTest, MissingSerialNumberFileFailsUnlessTheOptionGivesOne) {
    std::filesystem::remove(dir_ / "serialnumber");
    EXPECT_EQ(load_error(),
              "Configuration builder error: invalid type: unit value, expected a string for key "
              "`SERIAL_NUMBER`");
    ASSERT_EQ(logged().size(), 1u);
    EXPECT_EQ(logged()[0],
              "vandrel_connector::configuration Failed to read serial number: No such file or directory (os "
              "error 2)");

    CliArgs args;
    args.serial = " given as is ";
    auto config = load(args);
    ASSERT_TRUE(config);
    EXPECT_EQ(config->serial_number, " given as is ");
}

TEST_F(ConfigurationTest, SerialNumberFileIsTrimmedAsUnicodeAndMustBeUtf8) {
    const std::pair<std::string, std::optional<std::string>> table[] = {
        {"\xc2\xa0 SN-1\xe3\x80\x80\r\n", "SN-1"},  // no-break space and ideographic space
        {" \n\t", ""},
        {"", ""},
        {"SN\xff", std::nullopt},
    };
    for (const auto& [content, expected] : table) {
        dir_.write("serialnumber", content);
        restart_log();
        auto config = load();
        if (expected) {
            ASSERT_TRUE(config) << config.error().to_string();
            EXPECT_EQ(config->serial_number, *expected);
        } else {
            EXPECT_FALSE(config);
            ASSERT_EQ(logged().size(), 1u);
            EXPECT_EQ(logged()[0],
                      "vandrel_connector::configuration Failed to read serial number: stream "
                      "did not contain valid UTF-8");
        }
    }
}

TEST_F(ConfigurationTest, LaterLayersReplaceEarlierOnes) {
    dir_.write("Settings.toml", "POLL_INTERVAL = 600\n");
    sources_.environment = EnvironmentVars{{"VANDRELCONNECTOR__POLL_INTERVAL", "300"}};
    CliArgs args;
    args.poll_interval = 120;
    EXPECT_EQ(load(args)->poll_interval, 120u);
    EXPECT_EQ(load()->poll_interval, 300u);
    sources_.environment->clear();
    EXPECT_EQ(load()->poll_interval, 600u);
}

struct LoadCase {
    std::string name;
    std::string toml;
    EnvironmentVars env;
    CliArgs args;
    // "{path}" stands for the settings file's path. Empty when the loading succeeds.
    std::string error;
    std::function<void(const Configuration&)> check;
};

class LoadTable : public ConfigurationTest, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(LoadTable, CoercesOrRefuses) {
    const auto& c = GetParam();
    auto path = dir_.write("Settings.toml", c.toml);
    sources_.environment = c.env;
    auto result = load(c.args);
    if (c.error.empty()) {
        ASSERT_TRUE(result) << result.error().to_string();
        c.check(*result);
    } else {
        auto expected = c.error;
        if (auto at = expected.find("{path}"); at != std::string::npos) {
            expected.replace(at, 6, path.string());
        }
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().to_string(), "Configuration builder error: " + expected);
    }
}

CliArgs with_nymea(std::string text) {
    CliArgs args;
    args.nymea = std::move(text);
    return args;
}
CliArgs with_poll(std::uint64_t seconds) {
    CliArgs args;
    args.poll_interval = seconds;
    return args;
}

INSTANTIATE_TEST_SUITE_P(
    Values, LoadTable,
    ::testing::Values(
        LoadCase{"HostNameIsNoSocketAddress",
                 "",
                 {},
                 with_nymea("nymea.local:2223"),
                 "invalid socket address syntax for key `NYMEA_ADDR`",
                 {}},
        LoadCase{"TrailingTextAfterPort",
                 "NYMEA_ADDR = \"127.0.0.1:2223 \"",
                 {},
                 {},
                 "invalid socket address syntax for key `NYMEA_ADDR`",
                 {}},
        LoadCase{
            "Ipv6SocketAddress",
            "NYMEA_ADDR = \"[::1]:4444\"",
            {},
            {},
            "",
            [](const Configuration& c) { EXPECT_EQ(format_socket_address(c.nymea_addr), "[::1]:4444"); }},
        LoadCase{"PortAboveSixteenBits",
                 "MQTT_PORT = 70000",
                 {},
                 {},
                 "invalid type: 64-bit unsigned integer `70000`, expected an unsigned 16 bit integer for key "
                 "`MQTT_PORT`",
                 {}},
        LoadCase{"PortAsEnvironmentText",
                 "",
                 {{"VANDRELCONNECTOR__MQTT_PORT", "1883"}},
                 {},
                 "",
                 [](const Configuration& c) { EXPECT_EQ(c.mqtt_port, 1883); }},
        LoadCase{"BooleanWordInAnyCase",
                 "",
                 {{"VANDRELCONNECTOR__CLOUD_ENABLED", "No"}},
                 {},
                 "",
                 [](const Configuration& c) { EXPECT_EQ(c.cloud_enabled, false); }},
        LoadCase{"BooleanFromNumbersAndTexts",
                 "ENERGY_MONITORING_ENABLED = 2\nRESEARCH_DATA_ENABLED = \"TRUE\"\nCLOUD_ENABLED = 0.0",
                 {},
                 {},
                 "",
                 [](const Configuration& c) {
                     EXPECT_EQ(c.energy_monitoring_enabled, true);
                     EXPECT_EQ(c.research_data_enabled, true);
                     EXPECT_EQ(c.cloud_enabled, false);
                 }},
        LoadCase{
            "NotABooleanWord",
            "",
            {{"VANDRELCONNECTOR__CLOUD_ENABLED", "Maybe"}},
            {},
            "invalid type: string \"maybe\", expected a boolean for key `CLOUD_ENABLED` in the environment",
            {}},
        LoadCase{"TextKeysTakeOtherValuesAsText",
                 "MQTT_PASSWORD = 12345\nMQTT_USERNAME = 1.5\nGATEWAY_ID = true\n"
                 "MENDER_JWT = 1979-05-27",
                 {},
                 {},
                 "",
                 [](const Configuration& c) {
                     EXPECT_EQ(c.mqtt_password, "12345");
                     EXPECT_EQ(c.mqtt_username, "1.5");
                     EXPECT_EQ(c.gateway_id, "true");
                     EXPECT_EQ(c.mender_jwt, "1979-05-27");
                 }},
        LoadCase{"NegativeInterval",
                 "POLL_INTERVAL = -5",
                 {},
                 {},
                 "invalid type: 64-bit integer `-5`, expected an unsigned 64 bit or less integer for key "
                 "`POLL_INTERVAL` in {path}",
                 {}},
        LoadCase{"IntervalRoundedAndFromWords",
                 "POLL_INTERVAL = 59.5",
                 {{"VANDRELCONNECTOR__MQTT_PORT", "yes"}},
                 {},
                 "",
                 [](const Configuration& c) {
                     EXPECT_EQ(c.poll_interval, 60u);
                     EXPECT_EQ(c.mqtt_port, 1);
                 }},
        // Halves away from zero, and a number just below a half down.
        LoadCase{"IntervalHalfRoundedUp",
                 "POLL_INTERVAL = 2.5",
                 {},
                 {},
                 "",
                 [](const Configuration& c) { EXPECT_EQ(c.poll_interval, 3u); }},
        LoadCase{"IntervalJustBelowAHalfRoundedDown",
                 "POLL_INTERVAL = 0.49999999999999994",
                 {},
                 {},
                 "invalid value: integer `0`, expected a poll interval from 1 to 31536000 seconds for key "
                 "`POLL_INTERVAL` in {path}",
                 {}},
        LoadCase{
            "IntervalNotANumber",
            "",
            {{"VANDRELCONNECTOR__POLL_INTERVAL", "15m"}},
            {},
            "invalid type: string \"15m\", expected an integer for key `POLL_INTERVAL` in the environment",
            {}},
        LoadCase{"ZeroIntervalInFile",
                 "POLL_INTERVAL = 0",
                 {},
                 {},
                 "invalid value: integer `0`, expected a poll interval from 1 to 31536000 seconds for key "
                 "`POLL_INTERVAL` in {path}",
                 {}},
        LoadCase{"ZeroIntervalByOption",
                 "",
                 {},
                 with_poll(0),
                 "invalid value: integer `0`, expected a poll interval from 1 to 31536000 seconds for key "
                 "`POLL_INTERVAL`",
                 {}},
        LoadCase{"HugeInterval",
                 "",
                 {},
                 with_poll(18446744073709551615ULL),
                 "invalid value: integer `18446744073709551615`, expected a poll interval from 1 to 31536000 "
                 "seconds "
                 "for key `POLL_INTERVAL`",
                 {}},
        LoadCase{"LargestInterval",
                 "",
                 {},
                 with_poll(31536000),
                 "",
                 [](const Configuration& c) { EXPECT_EQ(c.poll_interval, 31536000u); }},
        LoadCase{"EmptyUrl",
                 "",
                 {{"VANDRELCONNECTOR__MQTT_URL", ""}},
                 {},
                 "relative URL without a base:  for key `MQTT_URL`",
                 {}},
        LoadCase{"Ipv6BrokerUrl",
                 "MQTT_URL = \"mqtts://[2001:db8::1]:8883\"",
                 {},
                 {},
                 "",
                 [](const Configuration& c) {
                     ASSERT_TRUE(c.mqtt_url);
                     EXPECT_EQ(c.mqtt_url->scheme, "mqtts");
                     EXPECT_EQ(c.mqtt_url->host, "2001:db8::1");
                     EXPECT_EQ(c.mqtt_url->port, 8883);
                 }},
        LoadCase{"ArrayForText",
                 "MQTT_URL = [1, 2]",
                 {},
                 {},
                 "invalid type: sequence, expected a string for key `MQTT_URL` in {path}",
                 {}},
        LoadCase{"TableForText",
                 "[GATEWAY_ID]\nx = 1",
                 {},
                 {},
                 "invalid type: map, expected a string for key `GATEWAY_ID` in {path}",
                 {}},
        LoadCase{"KeysMatchOnlyInUpperCaseAndUnknownKeysAreIgnored",
                 "poll_interval = 5\nFOO = [1]\n[extra]\nPOLL_INTERVAL = 7",
                 {},
                 {},
                 "",
                 [](const Configuration& c) { EXPECT_EQ(c.poll_interval, 900u); }},
        LoadCase{"EnvironmentNamesInAnyCase",
                 "",
                 {{"vandrelconnector__mqtt_username", "lower"},
                  {"VANDRELCONNECTOR_MQTT_PASSWORD", "single underscore"},
                  {"VANDRELCONNECTOR__MQTT__CLIENT_ID", "nested"},
                  {"VandrelConnector__GATEWAY_ID", ""}},
                 {},
                 "",
                 [](const Configuration& c) {
                     EXPECT_EQ(c.mqtt_username, "lower");
                     EXPECT_FALSE(c.mqtt_password);
                     EXPECT_FALSE(c.mqtt_client_id);
                     EXPECT_EQ(c.gateway_id, "");
                 }},
        LoadCase{"NonUnicodeEnvironmentValue",
                 "",
                 {{"VANDRELCONNECTOR__SERIAL_NUMBER", "ab\xff"}},
                 {},
                 "env variable \"VANDRELCONNECTOR__SERIAL_NUMBER\" contains non-Unicode data: \"ab\\xFF\"",
                 {}},
        // Every record also goes to the journal: the value of a secret is never shown.
        LoadCase{"NonUnicodePasswordIsRedacted",
                 "",
                 {{"vandrelconnector__mqtt_password", "s3cr\xff-pass"}},
                 {},
                 "env variable \"vandrelconnector__mqtt_password\" contains non-Unicode data: <redacted>",
                 {}},
        LoadCase{"NonUnicodeDeviceTokenIsRedacted",
                 "",
                 {{"VANDRELCONNECTOR__MENDER_JWT", "eyJ\xfe.token"}},
                 {},
                 "env variable \"VANDRELCONNECTOR__MENDER_JWT\" contains non-Unicode data: <redacted>",
                 {}},
        LoadCase{"UrlErrorHidesUserInformation",
                 "MQTT_URL = \"mqtts://device:s3cr@t@bro ker:8883\"",
                 {},
                 {},
                 "invalid domain character: mqtts://<redacted>@bro ker:8883 for key `MQTT_URL`",
                 {}},
        LoadCase{"UrlErrorFromTheEnvironmentHidesUserInformation",
                 "",
                 {{"VANDRELCONNECTOR__MQTT_URL", "mqtts://device:s3cret@broker:88a"}},
                 {},
                 "invalid port number: mqtts://<redacted>@broker:88a for key `MQTT_URL`",
                 {}},
        LoadCase{"NonUnicodeValueOfOtherVariable",
                 "",
                 {{"LANG", "\xff"}},
                 {},
                 "",
                 [](const Configuration& c) { EXPECT_EQ(c.serial_number, "VX-1234"); }}),
    [](const auto& info) { return info.param.name; });

// The parser's own wording is not fixed; the frame around it is.
TEST_F(ConfigurationTest, SettingsFileWithSyntaxErrorFailsUntilMended) {
    auto path = dir_.write("Settings.toml", "POLL_INTERVAL = = 5\n");
    auto error = load_error();
    EXPECT_TRUE(error.starts_with("Configuration builder error: TOML parse error at line 1")) << error;
    EXPECT_TRUE(error.ends_with(" in " + path.string())) << error;
    dir_.write("Settings.toml", "POLL_INTERVAL = 5\n");
    EXPECT_EQ(load()->poll_interval, 5u);
}

// A secret written without quotes is a syntax error whose text reaches the journal: the message keeps the
// position and the parser's description, not the settings text the parser quotes.
TEST_F(ConfigurationTest, SyntaxErrorsDoNotShowTheSettingsText) {
    const std::vector<std::pair<std::string, std::string>> cases{
        // value, a part of it that must not show in quotes
        {"98765432109876543210", "98765432109876543210"},
        {"0x5ecret", "r"},
        {"9876x5432", "x"},
        {"tr0ub4dor", "tr0"},
        {"truesecret", "s"},
        {"\"pa\\qss\"", "q"},
        {"\"pa'ss", "ss"},
        {"1987-65-43", "65"},
        {"1987-06-43", "43"},
        {"07:98:00", "98"},
    };
    for (const auto& [value, secret] : cases) {
        const auto path =
            dir_.write("Settings.toml", "SERIAL_NUMBER = \"VX-1\"\nMQTT_PASSWORD = " + value + "\n");
        const auto error = load_error();
        EXPECT_TRUE(error.starts_with("Configuration builder error: TOML parse error at line 2, column "))
            << error;
        EXPECT_TRUE(error.ends_with(" in " + path.string())) << error;
        const auto description = error.substr(0, error.size() - path.string().size());
        EXPECT_EQ(description.find(value), std::string::npos) << error;
        EXPECT_EQ(description.find("'" + secret), std::string::npos) << error;
        EXPECT_EQ(description.find("saw " + secret), std::string::npos) << error;
    }
}

// Non-ASCII characters where the parser looks for whitespace, from the ranges that the TOML library's
// whitespace test once had no answer for: refused like any other syntax error, never undefined behaviour;
// in strings and comments they load.
TEST_F(ConfigurationTest, NonAsciiCharactersOutsideStringsAreSyntaxErrors) {
    const std::vector<std::string> characters{"\u00A1", "\u00E4", "\u01E3", "\u0416", "\u0499",
                                              "\u2C6E", "\u3001", "\uFC5E", "\uFEFE"};
    const std::vector<std::string> layouts{
        "@ = 1\n", "POLL_INTERVAL@= 5\n",        "POLL_INTERVAL = 5@\n", "POLL_INTERVAL =@5\n", "[t@]\n",
        "@",       "x = \"\"\"a \\\n @\"\"\"\n@"};
    for (const auto& character : characters) {
        for (auto layout : layouts) {
            for (auto at = layout.find('@'); at != std::string::npos; at = layout.find('@')) {
                layout.replace(at, 1, character);
            }
            dir_.write("Settings.toml", layout);
            const auto error = load_error();
            EXPECT_TRUE(error.starts_with("Configuration builder error: TOML parse error at line"))
                << layout << error;
        }
        dir_.write("Settings.toml", "MQTT_USERNAME = \"" + character + "\" # " + character + "\n# " +
                                        character + "\nMQTT_PASSWORD = \"\"\"a \\\n " + character +
                                        "\"\"\"\n");
        const auto loaded = load();
        ASSERT_TRUE(loaded) << loaded.error().to_string();
        EXPECT_EQ(loaded->mqtt_username, character);
        EXPECT_EQ(loaded->mqtt_password, "a " + character);
    }
}

TEST_F(ConfigurationTest, ConfigPathWithoutExtensionFindsTheTomlFileBesideIt) {
    dir_.write("custom.toml", "POLL_INTERVAL = 42\n");
    CliArgs args;
    args.config_path = (dir_ / "custom").string();
    EXPECT_EQ(load(args)->poll_interval, 42u);

    // An existing file of another extension contributes nothing, silently.
    dir_.write("custom", "POLL_INTERVAL = 43\n");
    EXPECT_EQ(load(args)->poll_interval, 900u);
    args.config_path = dir_.write("custom.conf", "POLL_INTERVAL = 44\n").string();
    EXPECT_EQ(load(args)->poll_interval, 900u);
    EXPECT_TRUE(logged().empty());
}

TEST_F(ConfigurationTest, WithoutConfigPathTheSystemFileComesBeforeTheLocalOne) {
    dir_.write("Settings.toml", "POLL_INTERVAL = 11\n");
    EXPECT_EQ(load()->poll_interval, 11u);
    dir_.write("etc/Settings.toml", "POLL_INTERVAL = 22\n");
    EXPECT_EQ(load()->poll_interval, 22u);
}

}  // namespace
}  // namespace configuration_test
}  // namespace vandrel::daemon
