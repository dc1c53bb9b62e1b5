#include "settings/cli.hpp"

#include "child_process.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace vandrel::daemon {
namespace cli_test {
namespace {

std::variant<CliArgs, CliExit> parse(std::vector<std::string_view> args) {
    args.insert(args.begin(), "/usr/bin/vandrel-connector");
    return parse_cli(args);
}

struct AcceptedCase {
    std::vector<std::string_view> args;
    CliArgs expected;
};

class CliAccepted : public ::testing::TestWithParam<AcceptedCase> {};

TEST_P(CliAccepted, FillsTheRecord) {
    auto result = parse(GetParam().args);
    ASSERT_TRUE(std::holds_alternative<CliArgs>(result)) << std::get<CliExit>(result).text;
    EXPECT_EQ(std::get<CliArgs>(result), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, CliAccepted,
    ::testing::Values(AcceptedCase{{}, CliArgs{}},
                      AcceptedCase{{"--poll-interval", "600", "-s", "ABC"}, CliArgs{{}, {}, 600, "ABC"}},
                      AcceptedCase{{"-p", "0"}, CliArgs{{}, {}, 0, {}}},
                      AcceptedCase{{"-p", "18446744073709551615"},
                                   CliArgs{{}, {}, 18446744073709551615ULL, {}}},
                      AcceptedCase{{
                                       "--config-path=/tmp/x.toml",
                                       "-nexample.org:2223",
                                       "-s=",
                                       "--",
                                   },
                                   CliArgs{"/tmp/x.toml", "example.org:2223", {}, ""}},
                      AcceptedCase{{"-c", "-", "--nymea", "[::1]:2223"}, CliArgs{"-", "[::1]:2223", {}, {}}},
                      AcceptedCase{{"-s", "Grüße"}, CliArgs{{}, {}, {}, "Grüße"}}));

struct RefusedCase {
    std::vector<std::string_view> args;
    std::string message;
};

class CliRefused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(CliRefused, IsAUsageErrorWithStatusTwoOnStandardError) {
    auto result = parse(GetParam().args);
    ASSERT_TRUE(std::holds_alternative<CliExit>(result));
    const auto& exit = std::get<CliExit>(result);
    EXPECT_EQ(exit.status, 2);
    EXPECT_TRUE(exit.to_stderr);
    EXPECT_EQ(exit.text,
              "error: " + GetParam().message +
                  "\n\nUsage: vandrel-connector [OPTIONS]\n\nFor more information, try '--help'.\n");
}

INSTANTIATE_TEST_SUITE_P(
    Errors, CliRefused,
    ::testing::Values(
        RefusedCase{{"--verbose"}, "unexpected argument '--verbose' found"},
        RefusedCase{{"-x"}, "unexpected argument '-x' found"},
        RefusedCase{{"Settings.toml"}, "unexpected argument 'Settings.toml' found"},
        RefusedCase{{"--", "-c"}, "unexpected argument '-c' found"},
        RefusedCase{{"-c"}, "a value is required for '--config-path <CONFIG_PATH>' but none was supplied"},
        RefusedCase{{"-n", "-s", "x"}, "a value is required for '--nymea <NYMEA>' but none was supplied"},
        RefusedCase{
            {"-p", "ten"},
            "invalid value 'ten' for '--poll-interval <POLL_INTERVAL>': invalid digit found in string"},
        RefusedCase{
            {"--poll-interval="},
            "invalid value '' for '--poll-interval <POLL_INTERVAL>': cannot parse integer from empty string"},
        RefusedCase{
            {"-p", "18446744073709551616"},
            "invalid value '18446744073709551616' for '--poll-interval <POLL_INTERVAL>': number too large to "
            "fit in target type"},
        RefusedCase{{"-s", "a", "--serial", "b"},
                    "the argument '--serial <SERIAL>' cannot be used multiple times"},
        RefusedCase{{"--version=1"}, "unexpected value '1' for '--version' found; no more were expected"},
        RefusedCase{{"-s", "\xff"}, "invalid UTF-8 was detected in one or more arguments"}));

TEST(CliExits, HelpAndVersionGoToStandardOutputWithStatusZero) {
    auto version = std::get<CliExit>(parse({"-V"}));
    EXPECT_EQ(version.status, 0);
    EXPECT_FALSE(version.to_stderr);
    EXPECT_EQ(version.text, "vandrel-connector 0.4.6\n");

    auto short_help = std::get<CliExit>(parse({"-h"}));
    EXPECT_EQ(short_help.status, 0);
    EXPECT_TRUE(short_help.text.starts_with(
        "Connection App for the HEMS Vandrel of Pardovella Energy between Nymea, DBus and the cloud\n"));
    EXPECT_NE(short_help.text.find("  -p, --poll-interval <POLL_INTERVAL>  Polling-Intervall (Seconds)\n"),
              std::string::npos);

    auto long_help = std::get<CliExit>(parse({"--help"}));
    EXPECT_TRUE(long_help.text.starts_with("Vandrel connector is an app running on the vandrel"));
    EXPECT_NE(
        long_help.text.find("  -c, --config-path <CONFIG_PATH>\n          Configuration File Path (default: "
                            "Settings.toml)\n"),
        std::string::npos);

    // Options are read in order: an error before the help flag wins, a help flag before an error too.
    EXPECT_EQ(std::get<CliExit>(parse({"--bogus", "-h"})).status, 2);
    EXPECT_EQ(std::get<CliExit>(parse({"-h", "--bogus"})).status, 0);
}

struct ProcessResult {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the daemon binary with the given arguments and the console silenced.
ProcessResult run_daemon(std::vector<std::string> args) {
    args.insert(args.begin(), VANDREL_CONNECTOR_BINARY);
    vandrel::testing::ProcessOptions options(std::move(args),
                                             {{"VANDRELCONNECTOR_LOG", ""}, {"PATH", "/usr/bin:/bin"}});
    options.inherit_environment = false;
    options.separate_errors = true;
    auto result = vandrel::testing::run_process(options);
    return ProcessResult{result.status, std::move(result.output), std::move(result.errors)};
}

TEST(DaemonProcess, VersionHelpAndUsageErrorsEndTheProcess) {
    auto version = run_daemon({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "vandrel-connector 0.4.6\n");
    EXPECT_EQ(version.err, "");

    auto help = run_daemon({"-h"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Usage: vandrel-connector [OPTIONS]"), std::string::npos);
    EXPECT_EQ(help.err, "");

    auto letters = run_daemon({"-p", "ten"});
    EXPECT_EQ(letters.status, 2);
    EXPECT_EQ(letters.out, "");
    EXPECT_TRUE(letters.err.starts_with("error: invalid value 'ten' for '--poll-interval <POLL_INTERVAL>'"))
        << letters.err;

    auto positional = run_daemon({"extra"});
    EXPECT_EQ(positional.status, 2);
    EXPECT_NE(positional.err.find("unexpected argument 'extra' found"), std::string::npos);

    auto bad_utf8 = run_daemon({"--serial", "\xc3\x28"});
    EXPECT_EQ(bad_utf8.status, 2);
    EXPECT_NE(bad_utf8.err.find("invalid UTF-8"), std::string::npos);
}

}  // namespace
}  // namespace cli_test
}  // namespace vandrel::daemon
