#include "run_loop.hpp"
#include "eventually.hpp"
#include "frame/daemon_tasks.hpp"
#include "log_capture.hpp"
#include "run_in_pool.hpp"
#include "settings/url.hpp"

#include <gtest/gtest.h>
#include <boost/asio/detached.hpp>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace vandrel::daemon {
namespace run_loop_test {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using testing::run_in_pool;

Configuration complete_settings() {
    Configuration config;
    config.nymea_addr = *parse_socket_address("[::1]:4000");
    config.poll_interval = 600;
    config.gateway_id = "gw-1";
    config.mqtt_url = *parse_url("mqtts://broker.example.com");
    config.mqtt_username = "device-user";
    config.mqtt_password = "top-secret-password";
    return config;
}

// What the fake tasks saw.
struct Seen {
    std::mutex mutex;
    std::string nymea_addr;
    std::uint64_t poll_interval = 0;
    std::optional<MqttConfig> mqtt;
    std::vector<nymea::CloudConfiguration> configs;
    bool override_locked_at_supervisor_start = false;
    std::atomic<int> started{0};
};

class RunLoopTest : public vandrel::testing::LogCaptureTest {
  public:
    RunLoopTest() {
        // Each starter notes what its task was handed; the task ends on cancellation, or at once when
        // `end_at_once` is set.
        tasks.nymea_client = [this](RunContext& run) {
            {
                std::lock_guard lock(seen->mutex);
                seen->nymea_addr = run.nymea_addr;
            }
            // Takes the initial fetch's request and lets it fail.
            return counted_task(run.token, std::move(run.nymea_request_channel.receiver));
        };
        tasks.periodic_data_loop = [this](RunContext& run) {
            {
                std::lock_guard lock(seen->mutex);
                seen->poll_interval = run.poll_interval;
            }
            return counted_task(run.token);
        };
        tasks.mqtt_supervisor = [this](RunContext& run) {
            {
                std::lock_guard lock(seen->mutex);
                seen->mqtt = run.mqtt_config;
                seen->override_locked_at_supervisor_start = run.preferences.is_override_locked();
                while (auto value = run.cloud_config_channel.receiver.try_receive()) {
                    seen->configs.push_back(*value);
                }
            }
            return counted_task(run.token);
        };
        tasks.dbus_service = [this](RunContext& run) { return until_stopped(run.token); };
        tasks.grace_period = 1h;
        tasks.initial_fetch_deadline = 1h;
    }

    // Runs the loop; `stop_when_started` cancels the token once the three tasks run.
    void run(Configuration config, bool stop_when_started) {
        run_in_pool([](RunLoopTest* t, Configuration config, bool stop) -> awaitable<void> {
            if (stop) {
                auto stopper = [](RunLoopTest* t) -> awaitable<void> {
                    co_await testing::eventually([t] { return t->seen->started == 3; }, "three tasks");
                    t->token.cancel();
                };
                auto executor = co_await boost::asio::this_coro::executor;
                boost::asio::co_spawn(executor, stopper(t), boost::asio::detached);
            }
            co_await run_event_loop(std::move(config), t->token, t->tasks);
        }(this, std::move(config), stop_when_started));
    }

    awaitable<void> until_stopped(async::CancellationToken token) {
        if (!end_at_once) {
            co_await token.cancelled();
        }
    }

    // One of the three tasks the stopper waits for; holds `held` until it ends.
    template <class... Held>
    awaitable<void> counted_task(async::CancellationToken token, [[maybe_unused]] Held... held) {
        ++seen->started;
        if (!end_at_once) {
            co_await token.cancelled();
        }
    }

    std::shared_ptr<Seen> seen = std::make_shared<Seen>();
    bool end_at_once = false;
    RunTasks tasks;
    async::CancellationToken token;
};

TEST_F(RunLoopTest, UnusableMqttSettingsStopTheDaemonBeforeAnyTask) {
    auto config = complete_settings();
    config.mqtt_url = *parse_url("mqtts:no-host");
    run(config, false);
    EXPECT_TRUE(token.is_cancelled());
    EXPECT_EQ(seen->started.load(), 0);
    EXPECT_EQ(sink->messages("vandrel_connector::run"),
              (std::vector<std::string>{"Task tracker created", "Cloud preferences manager initialized",
                                        "Power averager initialized", "Invalid MQTT URL: missing host"}));
}

// The override is the first value the supervisor reads, and the lock is in place before it starts.
TEST_F(RunLoopTest, StartsTheTasksWithTheOverrideFirstAndStopsOnCancellation) {
    auto config = complete_settings();
    config.research_data_enabled = false;
    run(config, true);

    std::lock_guard lock(seen->mutex);
    EXPECT_EQ(seen->nymea_addr, "[::1]:4000");
    EXPECT_EQ(seen->poll_interval, 600U);
    ASSERT_TRUE(seen->mqtt);
    EXPECT_EQ(seen->mqtt->password, "top-secret-password");
    EXPECT_TRUE(seen->override_locked_at_supervisor_start);
    ASSERT_FALSE(seen->configs.empty());
    EXPECT_EQ(seen->configs.front(), (nymea::CloudConfiguration{true, true, false}));

    // The initial fetch runs beside the run loop and writes under the same target.
    auto records = sink->messages("vandrel_connector::run");
    std::erase_if(records, [](const std::string& m) {
        return m.find("initial cloud configuration") != std::string::npos;
    });
    const std::vector<std::string> expected_tail{
        "Cloud preferences override pushed to supervisor; MQTT will start with overridden values",
        "Nymea Connector task spawned",
        "Periodic data loop task spawned",
        "DBus loop task spawned",
        "MQTT supervisor task spawned",
        "All tasks spawned successfully"};
    auto first = std::find(records.begin(), records.end(), expected_tail.front());
    ASSERT_NE(first, records.end());
    EXPECT_TRUE(std::equal(expected_tail.begin(), expected_tail.end(), first));
    // The tasks end at once on cancellation, so both ends of the wait may be ready together.
    EXPECT_EQ(sink->count("Cancellation token triggered, waiting for tasks to finish...") +
                  sink->count("All tasks finished. Exiting."),
              1U);
    // The grace period (an hour here) ended as soon as every task had ended.
    EXPECT_EQ(records.back(), "Exiting main run loop after grace period...");
    for (const auto& line : sink->lines()) {
        EXPECT_EQ(line.message.find("top-secret-password"), std::string::npos) << line.message;
    }
    EXPECT_TRUE(sink->contains(
        "MQTT configuration prepared: MqttConfig { broker_address: \"broker.example.com\", broker_port: "
        "8884, "
        "gateway_id: \"gw-1\", client_id: \"device-user\", user: \"device-user\", password: <redacted>, "
        "keep_alive: 30, connection_timeout: 100, use_tls: true }"));
}

TEST_F(RunLoopTest, NoOverrideLeavesTheChannelAndTheLockAlone) {
    run(complete_settings(), true);
    std::lock_guard lock(seen->mutex);
    EXPECT_FALSE(seen->override_locked_at_supervisor_start);
    EXPECT_TRUE(seen->configs.empty());
    EXPECT_FALSE(sink->contains("Cloud preferences override detected in settings file -- applying override"));
}

// Tasks that all end by themselves end the run without cancelling the token: the daemon loop retries.
TEST_F(RunLoopTest, AllTasksEndingEndsTheRunWithoutCancellation) {
    end_at_once = true;
    run(complete_settings(), false);
    EXPECT_FALSE(token.is_cancelled());
    EXPECT_TRUE(sink->contains("All tasks finished. Exiting."));
    EXPECT_FALSE(sink->contains("Cancellation token triggered, waiting for tasks to finish..."));
}

}  // namespace
}  // namespace run_loop_test
}  // namespace vandrel::daemon
