/*
 * Tests initialize(), which loads the settings, skips enrollment when the MQTT credentials are
 * present, and otherwise gathers material and enrolls through the EnrollmentCalls held in
 * InitOptions, then writes the credentials back to the settings file. ScriptedEnrollment stands in
 * for those calls: it returns scripted results and records what it was given. The InitTest fixture
 * points every settings source into a temporary directory and runs each coroutine to completion on
 * a pool. The last tests drive run_credentials_write_back and run_daemon_loop with injected sleep
 * and jitter, so back-off delays can be checked without waiting.
 */
#include "init.hpp"
#include "daemon.hpp"
#include "log_capture.hpp"
#include "run_in_pool.hpp"
#include "temp_directory.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace vandrel::daemon {
namespace init_test {
namespace {

using boost::asio::awaitable;
using testing::run_in_pool;

// The enrollment as a test scripts it.
class ScriptedEnrollment : public EnrollmentCalls {
  public:
    // Default material. The api_base_url is checked to reach enroll_device unchanged, and the
    // token text is checked never to appear in a log line.
    Result<Material> material = Material{"jwt.secret.token", "dev-1", "srv-1", "https://api.example.com"};
    Result<Reply> reply = Reply{"gw-42", "broker.example.com:8883", 8883, "enrolled-user", "enrolled-pass"};
    // Arguments of the last call. Both stay empty when initialize never reaches enrollment.
    std::optional<EnrollmentOverrides> seen_overrides;
    std::optional<Material> seen_material;
    // Atomic call counts, read after run_in_pool has returned. A test may reset them between
    // attempts.
    std::atomic<int> gathers{0};
    std::atomic<int> enrolls{0};

    // Returns the scripted material whatever the overrides are, so a test can check the overrides
    // apart from the outcome.
    awaitable<Result<Material>> gather_enrollment_material(EnrollmentOverrides overrides) override {
        ++gathers;
        seen_overrides = std::move(overrides);
        co_return material;
    }
    awaitable<Result<Reply>> enroll_device(const Material& m) override {
        ++enrolls;
        seen_material = m;
        co_return reply;
    }
};

// Captures log records through LogCaptureTest's sink, which the tests read by target and level.
class InitTest : public vandrel::testing::LogCaptureTest {
  public:
    // The system settings path is never written, so only the local Settings.toml and the
    // serial-number file exist. options.enrollment shares the same ScriptedEnrollment, so a test
    // can change its script after the fixture is built.
    InitTest() {
        options.sources.serial_number_file = dir.write("serialnumber", "SN-1\n");
        options.sources.settings.system = dir / "etc/Settings.toml";
        options.sources.settings.local = dir / "Settings.toml";
        options.sources.environment = EnvironmentVars{};
        options.enrollment = enrollment;
    }

    // Runs initialize on the pool until it finishes and returns its result or InitializationError.
    boost::system::result<Configuration, InitializationError> init(CliArgs args = {}) {
        return run_in_pool(initialize(std::move(args), options));
    }
    // Maps success to "<initialized>", so an EXPECT_EQ against an error text still prints
    // something readable when initialization unexpectedly succeeds.
    std::string failure(CliArgs args = {}) {
        auto result = init(std::move(args));
        return result ? "<initialized>" : result.error().to_string();
    }

    testing::TempDir dir;
    std::shared_ptr<ScriptedEnrollment> enrollment = std::make_shared<ScriptedEnrollment>();
    InitOptions options;
};

// Four keys and no MQTT_PORT. The test using it expects enrollment to be skipped, so these four
// are enough to count as present.
const std::string kCredentials =
    "GATEWAY_ID = \"gw\"\nMQTT_URL = \"mqtt://10.0.0.1\"\nMQTT_USERNAME = \"u\"\nMQTT_PASSWORD = \"p\"\n";

TEST_F(InitTest, CredentialsPresentSkipEnrollment) {
    dir.write("Settings.toml", kCredentials);
    auto config = init();
    ASSERT_TRUE(config) << config.error().to_string();
    EXPECT_EQ(config->gateway_id, "gw");
    EXPECT_EQ(enrollment->gathers.load(), 0);
    EXPECT_EQ(sink->messages("vandrel_connector::init"),
              (std::vector<std::string>{"Configuration loaded successfully",
                                        "MQTT credentials present - skipping enrollment"}));
}

// Missing only the password still enrolls, and all five credentials are replaced, in memory and in the file.
TEST_F(InitTest, EnrollmentFillsTheCredentialsAndWritesThemBack) {
    // MQTT_PASSWORD is absent. MQTT_CLIENT_ID must survive the rewrite, while MENDER_JWT and
    // HEMS_SERVER_UUID are expected to reach gather_enrollment_material as overrides.
    dir.write(
        "Settings.toml",
        "GATEWAY_ID = \"old\"\nMQTT_URL = \"mqtt://old\"\nMQTT_USERNAME = \"old\"\nMQTT_CLIENT_ID = \"cid\"\n"
        "MENDER_JWT = \"override.jwt\"\nHEMS_SERVER_UUID = \"srv-override\"\n");
    auto config = init();
    ASSERT_TRUE(config) << config.error().to_string();
    EXPECT_EQ(config->gateway_id, "gw-42");
    ASSERT_TRUE(config->mqtt_url);
    // The broker "broker.example.com:8883" becomes an mqtts URL without its port, and the port is
    // taken from the reply's 8883.
    EXPECT_EQ(config->mqtt_url->text, "mqtts://broker.example.com");
    EXPECT_EQ(config->mqtt_url->host, "broker.example.com");
    EXPECT_EQ(config->mqtt_port, 8883);
    EXPECT_EQ(config->mqtt_username, "enrolled-user");
    EXPECT_EQ(config->mqtt_password, "enrolled-pass");
    EXPECT_EQ(config->mqtt_client_id, "cid");

    ASSERT_TRUE(enrollment->seen_overrides);
    EXPECT_EQ(enrollment->seen_overrides->mender_jwt, "override.jwt");
    EXPECT_EQ(enrollment->seen_overrides->hems_server_uuid, "srv-override");
    // The file has no MENDER_DEVICE_UUID key, so that override stays empty.
    EXPECT_FALSE(enrollment->seen_overrides->mender_device_uuid);
    ASSERT_TRUE(enrollment->seen_material);
    EXPECT_EQ(enrollment->seen_material->api_base_url, "https://api.example.com");

    auto written = testing::read_file(dir / "Settings.toml");
    // The rewritten file keeps URL and port on adjacent lines.
    EXPECT_NE(written.find("MQTT_URL = \"mqtts://broker.example.com\"\nMQTT_PORT = 8883\n"),
              std::string::npos)
        << written;
    EXPECT_NE(written.find("MQTT_CLIENT_ID = \"cid\""), std::string::npos);

    // The broker line joins the reply's broker text with its port, which yields
    // "broker.example.com:8883:8883".
    EXPECT_EQ(
        sink->messages("vandrel_connector::init"),
        (std::vector<std::string>{
            "Configuration loaded successfully", "MQTT credentials missing - starting enrollment process",
            "Enrollment material gathered - device_uuid=dev-1, hems_server_uuid=srv-1",
            "Enrollment successful - gateway_uuid=gw-42, broker=broker.example.com:8883:8883",
            "Enrollment completed successfully"}));
    // Neither the JWT nor the enrolled password may appear in any captured record, at any level.
    for (const auto& line : sink->lines()) {
        EXPECT_EQ(line.message.find("jwt.secret.token"), std::string::npos) << line.message;
        EXPECT_EQ(line.message.find("enrolled-pass"), std::string::npos) << line.message;
    }

    // The next attempt finds the written credentials.
    enrollment->gathers = 0;
    // The second attempt reads the file written by the first and must not gather again.
    ASSERT_TRUE(init());
    EXPECT_EQ(enrollment->gathers.load(), 0);
}

// name labels the instance, script changes the enrollment before the run, record is the expected
// last Error log line, and failure is the expected InitializationError text.
struct FailureCase {
    std::string name;
    std::function<void(ScriptedEnrollment&)> script;
    std::string record;
    std::string failure;
};

class InitFailures : public InitTest, public ::testing::WithParamInterface<FailureCase> {};

// The script runs before init, so the failure comes from the first and only attempt.
TEST_P(InitFailures, EndTheAttemptWithTheEnrollmentText) {
    GetParam().script(*enrollment);
    EXPECT_EQ(failure(), GetParam().failure);
    auto lines = sink->lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().level, log::Level::Error);
    EXPECT_EQ(lines.back().message, GetParam().record);
}

INSTANTIATE_TEST_SUITE_P(
    Enrollment, InitFailures,
    ::testing::Values(
        FailureCase{"GatherFails",
                    [](ScriptedEnrollment& e) {
                        // in_place_error builds the error state of the Result from the message
                        // text.
                        e.material = {boost::system::in_place_error, "JWT error: JWT token is empty"};
                    },
                    "Failed to gather enrollment material: JWT error: JWT token is empty",
                    "Enrollment failed: JWT error: JWT token is empty"},
        // Making the HTTPS client can fail as well; it is an attempt that failed, not the end of the daemon.
        FailureCase{
            "ApiClientCannotBeMade",
            [](ScriptedEnrollment& e) {
                // Fails the enroll call after gathering has succeeded, so the record names the API
                // call rather than the gathering.
                e.reply = {boost::system::in_place_error, "API error: HTTP client could not be created"};
            },
            "Enrollment API call failed: API error: HTTP client could not be created",
            "Enrollment failed: API error: HTTP client could not be created"},
        FailureCase{"BrokerTextGivesNoUrl",
                    [](ScriptedEnrollment& e) { e.reply->mqtt_broker = "bad host:8883"; },
                    "MQTT credentials still missing after enrollment attempt",
                    "MQTT credentials missing and enrollment did not provide them"}),
    [](const auto& info) { return info.param.name; });

// A string where the builder expects another type fails loading, before any enrollment is tried.
TEST_F(InitTest, SettingsThatDoNotLoadFailTheAttempt) {
    dir.write("Settings.toml", "POLL_INTERVAL = \"often\"\n");
    EXPECT_TRUE(failure().starts_with("Failed to load configuration: Configuration builder error: "))
        << failure();
    EXPECT_EQ(enrollment->gathers.load(), 0);
}

// The run goes on with the credentials in memory; the next start enrolls again.
TEST_F(InitTest, UnwritableSettingsFileIsOnlyLogged) {
    // A regular file where a directory is needed makes the write fail while enrollment still
    // succeeds.
    dir.write("not-a-directory", "");
    CliArgs args;
    args.config_path = (dir / "not-a-directory/Settings.toml").string();
    auto config = init(args);
    ASSERT_TRUE(config) << config.error().to_string();
    EXPECT_EQ(config->mqtt_password, "enrolled-pass");
    bool logged = false;
    for (const auto& line : sink->lines()) {
        logged =
            logged ||
            (line.level == log::Level::Error &&
             line.message.starts_with("Failed to save credentials to file: Failed to write settings file: "));
    }
    EXPECT_TRUE(logged);
    EXPECT_TRUE(sink->contains("Enrollment completed successfully"));
}

// The cloud hands a password out once. Credentials that could not be written are kept for the process: a
// later attempt uses them instead of enrolling again, the run's write-back writes them on the back-off's
// ticks until a write succeeds, and the next start finds them in the file.
TEST_F(InitTest, CredentialsThatCouldNotBeWrittenAreKeptAndWrittenLater) {
    // A file where the settings directory belongs fails the write for root as well.
    const auto blocker = dir.write("settings-dir", "");
    // Every write to this path fails while the blocker file exists, so each attempt logs one more
    // save failure.
    CliArgs args;
    args.config_path = (dir / "settings-dir/Settings.toml").string();
    const std::string failed = "Failed to save credentials to file: Failed to write settings file: ";
    auto failures = [&] {
        std::size_t n = 0;
        for (const auto& line : sink->lines()) {
            n += line.level == log::Level::Error && line.message.starts_with(failed) ? 1 : 0;
        }
        return n;
    };

    auto first = init(args);
    ASSERT_TRUE(first) << first.error().to_string();
    EXPECT_EQ(first->mqtt_password, "enrolled-pass");
    EXPECT_EQ(failures(), 1U);

    // A run that ended is followed by another attempt: it must not enroll again.
    auto second = init(args);
    ASSERT_TRUE(second) << second.error().to_string();
    EXPECT_EQ(enrollment->enrolls.load(), 1);
    EXPECT_EQ(second->gateway_id, "gw-42");
    EXPECT_EQ(second->mqtt_password, "enrolled-pass");
    EXPECT_EQ(failures(), 2U);

    // The write-back's first tick still fails; before its second the directory can be made.
    std::vector<std::chrono::nanoseconds> delays;
    std::filesystem::path unblock = blocker;
    // Records each back-off delay and removes the blocker during the second sleep, so the write
    // after that sleep is the first one that succeeds.
    DaemonLoopOptions::Sleep sleep = [&delays, &unblock](std::chrono::nanoseconds delay,
                                                         async::CancellationToken) -> awaitable<void> {
        delays.push_back(delay);
        if (delays.size() == 2) {
            std::filesystem::remove(unblock);
        }
        co_return;
    };
    // With jitter 0 the delays are 2s and then 4s. The write after the first sleep fails (the
    // third failure), and the write after the second succeeds and ends the loop.
    run_in_pool(run_credentials_write_back(options.unsaved, args.config_path, options.sources.settings, {},
                                           sleep, [] { return 0U; }));
    EXPECT_EQ(delays,
              (std::vector<std::chrono::nanoseconds>{std::chrono::seconds(2), std::chrono::seconds(4)}));
    EXPECT_EQ(failures(), 3U);
    EXPECT_TRUE(sink->contains("Saved enrollment credentials to " + *args.config_path));
    // A successful write clears the held credentials, which is what ends the write-back.
    EXPECT_FALSE(options.unsaved->held());
    EXPECT_NE(testing::read_file(*args.config_path).find("MQTT_PASSWORD = \"enrolled-pass\""),
              std::string::npos);

    // The next start of the process.
    InitOptions next = options;
    next.unsaved = std::make_shared<UnsavedCredentials>();
    auto restarted = run_in_pool(initialize(args, next));
    ASSERT_TRUE(restarted) << restarted.error().to_string();
    EXPECT_EQ(restarted->mqtt_password, "enrolled-pass");
    EXPECT_EQ(enrollment->enrolls.load(), 1);
    EXPECT_TRUE(sink->contains("MQTT credentials present - skipping enrollment"));
}

// Once the write has succeeded or the run is told to stop, the write-back ends without another write.
TEST_F(InitTest, CredentialsWriteBackEndsWhenNothingIsHeldOrTheRunStops) {
    int sleeps = 0;
    // Cancels the run on every sleep, so at most one back-off tick happens per write-back call.
    DaemonLoopOptions::Sleep sleep = [&sleeps](std::chrono::nanoseconds,
                                               async::CancellationToken token) -> awaitable<void> {
        ++sleeps;
        token.cancel();
        co_return;
    };
    // Nothing is held, so the write-back returns before its first sleep.
    run_in_pool(
        run_credentials_write_back(options.unsaved, std::nullopt, options.sources.settings, {}, sleep));
    EXPECT_EQ(sleeps, 0);

    // The credentials are held and the path is unwritable. The run is cancelled during the first
    // sleep, before any write, so no log line appears and the credentials stay held.
    options.unsaved->hold({"gw", "mqtts://broker.example.com", 8883, "u", "p"});
    CliArgs args;
    args.config_path = (dir.write("file-not-dir", "") / "Settings.toml").string();
    run_in_pool(
        run_credentials_write_back(options.unsaved, args.config_path, options.sources.settings, {}, sleep));
    EXPECT_EQ(sleeps, 1);
    EXPECT_TRUE(options.unsaved->held());
    EXPECT_TRUE(sink->lines().empty());
}

// A failed enrollment call is one failed attempt of the daemon loop: back-off, then a new attempt that
// enrolls again.
TEST_F(InitTest, DaemonLoopRetriesAFailedEnrollment) {
    // Every attempt fails at the enroll call, so the loop keeps retrying.
    enrollment->reply = {boost::system::in_place_error, "API error: HTTP client could not be created"};
    async::CancellationToken root;
    DaemonLoopOptions loop;
    // Cancels the root before the third attempt's initialize. That attempt still enrolls, which
    // gives three enroll calls in all.
    loop.initialize =
        [this, root](CliArgs args) -> awaitable<boost::system::result<Configuration, InitializationError>> {
        if (enrollment->enrolls == 2) {
            root.cancel();
        }
        co_return co_await initialize(std::move(args), options);
    };
    loop.run_event_loop = [](Configuration, async::CancellationToken) -> awaitable<void> { co_return; };
    loop.jitter = [] { return 0U; };
    // The sleep returns at once, but the logged delay still follows the back-off: 4.0s for attempt
    // 2 with jitter 0.
    loop.sleep = [](std::chrono::nanoseconds, async::CancellationToken) -> awaitable<void> { co_return; };
    run_in_pool(run_daemon_loop({}, root, loop));
    EXPECT_EQ(enrollment->enrolls.load(), 3);
    EXPECT_TRUE(sink->contains(
        "Initialization failed (attempt 2): Enrollment failed: API error: HTTP client could not be "
        "created. Retrying in 4.0s..."));
}

}  // namespace
}  // namespace init_test
}  // namespace vandrel::daemon
