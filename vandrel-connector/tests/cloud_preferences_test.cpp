#include "cloud_preferences.hpp"
#include "log_capture.hpp"
#include "run_in_pool.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vandrel::daemon {
namespace cloud_preferences_test {
namespace {

using boost::asio::awaitable;
using nymea::CloudConfiguration;
using testing::run_in_pool;

struct Stored {
    bool cloud_enabled;
    bool energy_monitoring_enabled;
};

class CloudPreferencesTest : public vandrel::testing::LogCaptureTest {
  protected:
    Stored query() {
        return run_in_pool([](CloudPreferencesManager m) -> awaitable<Stored> {
            co_return Stored{co_await m.is_cloud_enabled(), co_await m.is_energy_monitoring_enabled()};
        }(manager));
    }
    void update(CloudConfiguration update) {
        run_in_pool([](CloudPreferencesManager m, CloudConfiguration u) -> awaitable<void> {
            co_await m.update_cloud_preferences(u);
        }(manager, update));
    }
    // Whether the energy-monitoring notification is pending, taking it if so.
    bool take_notification() {
        return run_in_pool([](CloudPreferencesManager m) -> awaitable<bool> {
            auto ready = async::notified(m.energy_monitoring_notify());
            auto executor = co_await boost::asio::this_coro::executor;
            async::PollContext context{std::make_shared<async::Waker>(), executor};
            co_return ready.poll(context).has_value();
        }(manager));
    }

    CloudPreferencesManager manager;
};

TEST_F(CloudPreferencesTest, NothingStoredMeansBothOff) {
    auto stored = query();
    EXPECT_FALSE(stored.cloud_enabled);
    EXPECT_FALSE(stored.energy_monitoring_enabled);
    EXPECT_FALSE(manager.is_override_locked());
}

TEST_F(CloudPreferencesTest, WithoutOverrideEveryUpdateReplacesTheStoredValue) {
    update({true, true, false});
    update({false, true, true});
    auto stored = query();
    EXPECT_FALSE(stored.cloud_enabled);
    EXPECT_TRUE(stored.energy_monitoring_enabled);
    auto lines = sink->lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().message, "Updating cloud preferences");
    EXPECT_EQ(lines.back().target, "vandrel_connector::cloud_preferences");
    EXPECT_EQ(lines.back().fields,
              (std::vector<std::pair<std::string, std::string>>{{"cloud_enabled", "false"},
                                                                {"energy_monitoring_enabled", "true"},
                                                                {"research_data_enabled", "true"}}));
}

// The override locks whatever `cloud_enabled` the first stored value carries (the override value itself,
// which the run loop puts first in the channel); nymea keeps steering the other two switches.
TEST_F(CloudPreferencesTest, LockedOverrideKeepsCloudEnabledOnly) {
    manager.lock_cloud_preferences_override();
    EXPECT_TRUE(manager.is_override_locked());
    EXPECT_TRUE(sink->contains("Cloud preferences override flag set -- cloud_enabled is now locked"));

    update({true, true, false});  // the override value
    update({false, false, true});
    auto stored = query();
    EXPECT_TRUE(stored.cloud_enabled);
    EXPECT_FALSE(stored.energy_monitoring_enabled);
    auto last = sink->lines().back();
    EXPECT_EQ(last.message, "Updating cloud preferences (overridden: cloud_enabled preserved)");
    EXPECT_EQ(last.fields.at(0), (std::pair<std::string, std::string>{"cloud_enabled", "true"}));
    EXPECT_EQ(last.fields.at(2), (std::pair<std::string, std::string>{"research_data_enabled", "true"}));

    // A locked `false` stays false as well.
    CloudPreferencesManager off;
    off.lock_cloud_preferences_override();
    manager = off;
    update({false, true, false});
    update({true, true, false});
    EXPECT_FALSE(query().cloud_enabled);
}

struct NotifyCase {
    std::string name;
    std::vector<bool> monitoring_updates;
    // Pending after the updates (several notifications count as one).
    bool notified;
    std::size_t records;
};

class EnergyMonitoringNotify : public CloudPreferencesTest,
                               public ::testing::WithParamInterface<NotifyCase> {};

TEST_P(EnergyMonitoringNotify, WakesOnlyWhenMonitoringTurnsOn) {
    for (bool on : GetParam().monitoring_updates) {
        update({true, on, false});
    }
    EXPECT_EQ(take_notification(), GetParam().notified);
    EXPECT_FALSE(take_notification());
    EXPECT_EQ(sink->count(
                  "energy_monitoring_enabled changed false\u2192true: triggering immediate telemetry fetch"),
              GetParam().records);
}

INSTANTIATE_TEST_SUITE_P(Updates, EnergyMonitoringNotify,
                         ::testing::Values(NotifyCase{"FirstUpdateOn", {true}, true, 1},
                                           NotifyCase{"FirstUpdateOff", {false}, false, 0},
                                           NotifyCase{"OnAgainIsNoChange", {true, true}, true, 1},
                                           NotifyCase{
                                               "OffThenOnTwiceLeavesOnePermit", {true, false, true}, true, 2},
                                           NotifyCase{"OnThenOff", {false, true, false}, true, 1}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace cloud_preferences_test
}  // namespace vandrel::daemon
