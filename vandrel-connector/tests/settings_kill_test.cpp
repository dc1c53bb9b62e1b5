// The credentials write-back killed at random moments: the settings file must always be the
// old one or the new one, and what a kill leaves beside it must not pile up nor disturb the
// next start or the next write-back.

#include "configuration.hpp"
#include "enrollment/credentials.hpp"
#include "kill-helpers/alternating_credentials.hpp"
#include "kill_loop.hpp"
#include "temp_directory.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <iostream>
#include <regex>
#include <set>

namespace vandrel::daemon {
namespace settings_kill_test {
namespace {

namespace fs = std::filesystem;
using testing::kAlternatingCredentials;
using testing::next_credentials;
using testing::read_file;
using testing::TempDir;

const std::string kUserSettings =
    "# Written by the installer\n"
    "NYMEA_ADDR = \"10.1.2.3:2223\"\n"
    "POLL_INTERVAL = 60\n"
    "SERIAL_NUMBER = \"SN-1\"\n";

// The file after one more write-back of the rewriter.
std::string rewritten(const std::string& content) {
    auto next = settings_with_credentials(content, next_credentials(content));
    EXPECT_TRUE(next) << next.error().message();
    return next ? *next : std::string();
}

class SettingsKillTest : public ::testing::Test {
  protected:
    void SetUp() override { dir_.write("serialnumber", "SN-FILE\n"); }

    boost::system::result<Configuration, ConfigurationError> load() const {
        ConfigurationSources sources;
        sources.serial_number_file = dir_ / "serialnumber";
        sources.settings.system = path_;
        sources.settings.local = path_;
        sources.environment = EnvironmentVars{};
        CliArgs args;
        args.config_path = path_.string();
        return load_configuration(args, sources);
    }

    // Every entry beside the settings file: a kill between the creation of the temporary file
    // and its rename leaves it behind.
    std::vector<std::string> strays() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(path_.parent_path())) {
            if (entry.path() != path_) {
                names.push_back(entry.path().filename().string());
            }
        }
        return names;
    }

    TempDir dir_;
    fs::path path_ = dir_ / "settings/Settings.toml";
};

TEST_F(SettingsKillTest, KilledWriteBackLeavesTheOldOrTheNewFile) {
    dir_.write("settings/Settings.toml", kUserSettings);
    ASSERT_TRUE(save_enrollment_credentials(path_.string(), kAlternatingCredentials[0]));
    std::string current = read_file(path_);

    const std::regex temporary_name(R"(\.Settings\.toml\.[A-Za-z0-9]{6})");
    std::set<std::string> leftovers;
    int kills_after_rename = 0;

    vandrel::testing::KillLoopOptions options;
    options.command = {VANDREL_SETTINGS_REWRITER, path_.string()};
    options.iterations = 120;
    auto summary =
        vandrel::testing::run_kill_loop(options, [&](const vandrel::testing::KillOutcome& outcome) {
            SCOPED_TRACE(::testing::Message() << "kill " << outcome.iteration);
            for (std::size_t i = 0; i < outcome.rewrites; ++i) {
                current = rewritten(current);
            }
            auto next = rewritten(current);
            auto content = read_file(path_);
            ASSERT_TRUE(content == current || content == next) << "neither the old nor the new file:\n"
                                                               << content;
            if (content == next) {
                // Renamed, killed before it could report the rewrite.
                current = next;
                ++kills_after_rename;
            }

            struct stat st {};
            ASSERT_EQ(::stat(path_.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600u) << "the file holds the MQTT password";

            auto loaded = load();
            ASSERT_TRUE(loaded) << loaded.error().to_string();
            const auto& expected =
                next_credentials(current).gateway_id == kAlternatingCredentials[0].gateway_id
                    ? kAlternatingCredentials[1]
                    : kAlternatingCredentials[0];
            EXPECT_EQ(loaded->gateway_id, expected.gateway_id);
            EXPECT_EQ(loaded->mqtt_port, expected.port);
            EXPECT_EQ(loaded->mqtt_username, expected.username);
            EXPECT_EQ(loaded->mqtt_password, expected.password);
            EXPECT_EQ(loaded->nymea_addr.port(), 2223);
            EXPECT_EQ(loaded->poll_interval, 60u);
            EXPECT_EQ(loaded->serial_number, "SN-1");

            // Each write-back removes what killed ones left, so at most the last kill's file is there.
            const auto names = strays();
            EXPECT_LE(names.size(), 1u) << "temporary files pile up";
            for (const auto& name : names) {
                EXPECT_TRUE(std::regex_match(name, temporary_name))
                    << "unexpected file beside the settings: " << name;
                leftovers.insert(name);
            }
        });
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(summary.kills, options.iterations);
    EXPECT_GT(summary.rewrites, 0u) << "no rewrite completed: the kills never reached a write";

    // The temporary files of killed writes are not what the next write-back reads or renames:
    // it still writes the next set, and the loader still reads it.
    const auto& last = next_credentials(current);
    ASSERT_TRUE(save_enrollment_credentials(path_.string(), last));
    EXPECT_EQ(read_file(path_), rewritten(current));
    auto loaded = load();
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    EXPECT_EQ(loaded->gateway_id, last.gateway_id);
    EXPECT_TRUE(strays().empty()) << "a temporary file that may hold a part of the password stays";

    std::cout << summary.kills << " kills within " << summary.max_delay.count() << " us of the start, "
              << summary.rewrites << " reported rewrites, " << kills_after_rename
              << " kills between a rename and its report, " << leftovers.size()
              << " temporary files left by kills\n";
}

}  // namespace
}  // namespace settings_kill_test
}  // namespace vandrel::daemon
