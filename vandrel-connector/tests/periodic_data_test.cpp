/*
 * Tests the periodic data loop by running run_periodic_data_loop with a scripted things refresher
 * and a poll timer that ticks only when the test says so. The fixture's options hand out
 * ScriptedThings and ManualPollTimer objects that share ThingsScript and ManualTicks with the
 * test, so a test can script failures beforehand and read counters afterwards. Each test runs one
 * coroutine in run_in_pool: it sets cloud preferences, spawns the loop with start_loop, waits for
 * log lines or counters through eventually, and ends with stop, which cancels the token and waits
 * for the loop to return. Checks after run_in_pool read the shared script and the captured log.
 */
#include "periodic_data.hpp"
#include "eventually.hpp"
#include "log_capture.hpp"
#include "run_in_pool.hpp"

#include <gtest/gtest.h>
#include <boost/asio/detached.hpp>

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

namespace vandrel::daemon {
namespace periodic_data_test {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using testing::run_in_pool;

// The things store as the loop sees it: scripted failures, counted calls.
struct ThingsScript {
    // Guards every other field: the refresher writes them from the loop's coroutine while the test
    // reads them through refreshes() and refreshes_with_uuid().
    std::mutex mutex;
    // Each init call pops one message from the front and fails with it; once empty, init succeeds.
    // Two entries give two failures and success on the third call.
    std::deque<std::string> init_failures;
    // When set, every refresh that found the UUID fails with this text; refreshes without the UUID
    // fail anyway.
    std::optional<std::string> refresh_failure;
    // Counts every refresh call, including those that fail for want of the UUID.
    std::size_t inits = 0;
    std::size_t refreshes = 0;
    // Refreshes that found the server UUID stored, the only ones that name anything.
    std::size_t refreshes_with_uuid = 0;
    // The path given to the most recent init call.
    std::filesystem::path snapshot_path;
    // Starts true and can only go false, being ANDed with the handle checks of each refresh that
    // found the UUID.
    bool handles_usable = true;
};

// ThingsRefresher driven by a shared ThingsScript: init pops scripted failures, refresh fails
// unless the server UUID cell holds a value, and both count their calls under the script's mutex.
class ScriptedThings : public ThingsRefresher {
  public:
    explicit ScriptedThings(std::shared_ptr<ThingsScript> script) : script_(std::move(script)) {}

    awaitable<RefreshResult> init_things_store(const std::filesystem::path& snapshot_path) override {
        // The lock is taken with no co_await after it, so the mutex is never held across a
        // suspension.
        std::lock_guard lock(script_->mutex);
        ++script_->inits;
        script_->snapshot_path = snapshot_path;
        if (script_->init_failures.empty()) {
            // A default-constructed result carries no error.
            co_return RefreshResult();
        }
        auto failure = script_->init_failures.front();
        script_->init_failures.pop_front();
        co_return RefreshResult(boost::system::in_place_error, failure);
    }

    awaitable<RefreshResult> refresh_things_store(RefreshHandles handles) override {
        bool uuid_stored = false;
        // Handles without a cell count as having no UUID.
        if (handles.server_uuid_cell) {
            auto uuid = co_await handles.server_uuid_cell->read();
            uuid_stored = uuid->has_value();
        }
        // Locked only after the cell read, so the mutex is not held while the coroutine is
        // suspended in read().
        std::lock_guard lock(script_->mutex);
        ++script_->refreshes;
        // As the things store does: without the UUID nothing can be named.
        if (!uuid_stored) {
            co_return RefreshResult(boost::system::in_place_error, std::string("No nymea server UUID yet"));
        }
        ++script_->refreshes_with_uuid;
        // Records whether the loop passed open channels, an averager and the UUID cell.
        script_->handles_usable = script_->handles_usable && !handles.forward_channel.is_closed() &&
                                  !handles.nymea_request_channel.is_closed() && handles.averager &&
                                  handles.server_uuid_cell;
        if (script_->refresh_failure) {
            co_return RefreshResult(boost::system::in_place_error, *script_->refresh_failure);
        }
        co_return RefreshResult();
    }

  private:
    std::shared_ptr<ThingsScript> script_;
};

// Ticks by hand.
struct ManualTicks {
    // notify_one lets the loop's pending next_tick complete; the test calls it once per tick.
    async::Notify tick;
    std::atomic<bool> started{false};
    // -1 until start runs; start stores the second counts.
    std::atomic<std::int64_t> first_delay{-1};
    std::atomic<std::int64_t> period{-1};
    // Counts tick_taken calls, the ticks the loop acknowledged.
    std::atomic<int> taken{0};
};

// PollTimer whose start records its arguments in ManualTicks and whose ticks come only from
// notifications on the shared Notify.
class ManualPollTimer : public PollTimer {
  public:
    explicit ManualPollTimer(std::shared_ptr<ManualTicks> ticks) : ticks_(std::move(ticks)) {}
    void start(std::chrono::seconds first_delay, std::chrono::seconds period) override {
        ticks_->first_delay = first_delay.count();
        ticks_->period = period.count();
        ticks_->started = true;
    }
    TickSource next_tick() override { return TickSource(async::notified(ticks_->tick)); }
    void tick_taken() override { ++ticks_->taken; }

  private:
    std::shared_ptr<ManualTicks> ticks_;
};

// 2024-03-05 10:14:59.7 UTC.
constexpr auto kWallNow =
    std::chrono::system_clock::time_point(std::chrono::seconds(1709596800 + 36899) + 700ms);

// Fixture owning everything the loop takes, with helpers to start it, wait on conditions and stop
// it.
class PeriodicDataTest : public vandrel::testing::LogCaptureTest {
  public:
    PeriodicDataTest() {
        // Each factory captures a copy of the shared_ptr, so every object it makes shares state
        // with the fixture.
        options.things = [script = script] { return std::make_unique<ScriptedThings>(script); };
        // A fixed wall clock; the start-up test expects it to give a first tick delay of 1 s for
        // the 900 s interval.
        options.wall_now = [] { return kWallNow; };
        options.poll_timer = [ticks = ticks] { return std::make_unique<ManualPollTimer>(ticks); };
        // Pins the random source so runs repeat.
        options.random = [] { return 0U; };
        options.start_delay = 0ms;
        // Keeps retry tests short; one test raises it to check that cancellation cuts the pause.
        options.init_retry_delay = 1ms;
    }

    // Unless a test says otherwise, nymead was there first: the handshake has stored the server UUID.
    awaitable<void> start_loop(bool uuid_stored = true) {
        // Stored before the spawn, so the loop sees the UUID from its first step.
        if (uuid_stored) {
            co_await store_server_uuid();
        }
        // The fixture comes in as a parameter rather than a capture: the lambda object is a
        // temporary, and captures would dangle once the coroutine suspends.
        auto task = [](PeriodicDataTest* self) -> awaitable<void> {
            co_await run_periodic_data_loop(900, self->preferences, self->token, self->forward.first,
                                            self->requests.first, std::make_shared<nymea::PowerAverager>(),
                                            self->thing_change, self->server_uuid_cell, self->options);
            // stop() polls this to know the loop has returned.
            self->ended = true;
        };
        auto executor = co_await boost::asio::this_coro::executor;
        // Detached, so start_loop returns at once while the loop runs on the same executor.
        boost::asio::co_spawn(executor, task(this), boost::asio::detached);
    }

    awaitable<void> until(std::function<bool()> done, std::string what) {
        return testing::eventually(std::move(done), std::move(what));
    }
    awaitable<void> until_logged(std::string message, std::size_t times = 1) {
        // Capturing by reference holds because message and times live in this coroutine's frame
        // while the wait runs.
        co_await until([&] { return sink->count(message) >= times; }, message);
    }
    awaitable<void> until_waiting() {
        co_await until([&] { return ticks->started.load(); }, "poll timer started");
    }
    awaitable<void> stop() {
        // The spawned task uses this fixture, so every test must reach stop before the fixture
        // goes away.
        token.cancel();
        co_await until([&] { return ended.load(); }, "loop end");
    }

    // What the nymea client's handshake does.
    awaitable<void> store_server_uuid() {
        co_await server_uuid_cell->store(json::parse_uuid("8468a6e3-b531-5a8f-8cf8-d9da5c3a5427").value());
    }

    std::size_t refreshes() {
        std::lock_guard lock(script->mutex);
        return script->refreshes;
    }
    std::size_t refreshes_with_uuid() {
        std::lock_guard lock(script->mutex);
        return script->refreshes_with_uuid;
    }

    std::shared_ptr<ThingsScript> script = std::make_shared<ThingsScript>();
    std::shared_ptr<ManualTicks> ticks = std::make_shared<ManualTicks>();
    PeriodicDataOptions options;
    CloudPreferencesManager preferences;
    async::CancellationToken token;
    async::Notify thing_change;
    std::shared_ptr<nymea::ServerUuidCell> server_uuid_cell = std::make_shared<nymea::ServerUuidCell>();
    // The loop gets only the sending halves; the receivers stay here for the whole test.
    std::pair<async::UnboundedSender<common::OutboundMessage>, async::Receiver<common::OutboundMessage>>
        forward = async::unbounded_channel<common::OutboundMessage>();
    std::pair<async::Sender<nymea::NymeaConnectorRequest>, async::Receiver<nymea::NymeaConnectorRequest>>
        requests = async::channel<nymea::NymeaConnectorRequest>(64);
    std::atomic<bool> ended{false};
};

// Logged when an activation arrives after the start-up transmission has run.
constexpr std::string_view kRedundant =
    "Energy monitoring activated notification received, but initial transmission already done \u2014 "
    "skipping "
    "redundant update";
constexpr std::string_view kActivated = "Energy monitoring activated - triggering immediate telemetry fetch";

TEST_F(PeriodicDataTest, StartUpRefreshWhenMonitoringIsOnThenAlignedTicks) {
    run_in_pool([](PeriodicDataTest* t) -> awaitable<void> {
        // Turning monitoring on leaves a wake-up pending; the loop takes it at its first wait.
        co_await t->preferences.update_cloud_preferences({true, true, false});
        co_await t->start_loop();
        // The pending wake-up is taken after the start-up refresh, so it logs as redundant and
        // refreshes nothing.
        co_await t->until_logged(std::string(kRedundant));
        EXPECT_EQ(t->refreshes(), 1U);
        // From kWallNow: the fraction is dropped and the next 900 s boundary is 1 s away.
        EXPECT_EQ(t->ticks->first_delay.load(), 1);
        EXPECT_EQ(t->ticks->period.load(), 900);

        // One tick gives one more refresh and one tick_taken call.
        t->ticks->tick.notify_one();
        co_await t->until([t] { return t->refreshes() == 2; }, "tick refresh");
        EXPECT_EQ(t->ticks->taken.load(), 1);
        co_await t->stop();
    }(this));

    std::lock_guard lock(script->mutex);
    EXPECT_EQ(script->inits, 1U);
    // The loop chose this path itself; the fixture never sets it.
    EXPECT_EQ(script->snapshot_path, "/var/lib/nymea/vandrel-connector_things_snapshot.json");
    EXPECT_TRUE(script->handles_usable);
    auto periodic = sink->messages("vandrel_connector::periodic_data");
    // The whole periodic_data log must match in order, so any added line here fails the test.
    EXPECT_EQ(periodic,
              (std::vector<std::string>{
                  "Sending initial telemetry data immediately on startup.",
                  "Next tick boundary in 1 s (0 min 1 s) for poll interval 900 s. Scheduling periodic "
                  "transmissions.",
                  std::string(kRedundant),
                  "Cancellation token is cancelled, exiting periodic data loop.",
              }));
}

// While the start-up transmission has not run, every activation refreshes at once.
TEST_F(PeriodicDataTest, WithoutPreferencesAtStartEachActivationRefreshes) {
    run_in_pool([](PeriodicDataTest* t) -> awaitable<void> {
        co_await t->start_loop();
        co_await t->until_waiting();
        EXPECT_TRUE(
            t->sink->contains("Energy monitoring disabled on startup - skipping initial data transmission."));
        EXPECT_EQ(t->refreshes(), 0U);

        co_await t->preferences.update_cloud_preferences({true, true, false});
        co_await t->until_logged(std::string(kActivated));
        co_await t->until([t] { return t->refreshes() == 1; }, "activation refresh");

        // Off then on again: the start-up transmission still has not run, so this activation
        // refreshes too rather than logging as redundant.
        co_await t->preferences.update_cloud_preferences({true, false, false});
        co_await t->preferences.update_cloud_preferences({true, true, false});
        co_await t->until_logged(std::string(kActivated), 2);
        co_await t->until([t] { return t->refreshes() == 2; }, "second activation refresh");
        co_await t->stop();
    }(this));
    EXPECT_FALSE(sink->contains(kRedundant));
}

struct TriggerCase {
    std::string name;
    // 0: poll tick, 1: thing change
    int trigger;
    bool monitoring;
    std::optional<std::string> refresh_failure;
    std::string record;
    // Expected total refreshes, the start-up refresh included.
    std::size_t refreshes;
};

class PeriodicTriggers : public PeriodicDataTest, public ::testing::WithParamInterface<TriggerCase> {};

TEST_P(PeriodicTriggers, RefreshOnlyWhileMonitoringIsOn) {
    const auto& param = GetParam();
    run_in_pool([](PeriodicTriggers* t, const TriggerCase& param) -> awaitable<void> {
        if (param.monitoring) {
            co_await t->preferences.update_cloud_preferences({true, true, false});
        }
        co_await t->start_loop();
        co_await t->until_waiting();
        // The start-up refresh, when monitoring is on, succeeds; the trigger's refresh may fail.
        co_await t->until([t, &param] { return t->refreshes() == (param.monitoring ? 1U : 0U); }, "start-up");
        {
            std::lock_guard lock(t->script->mutex);
            // Set only after the start-up refresh, so only the trigger's refresh can fail.
            t->script->refresh_failure = param.refresh_failure;
        }
        if (param.trigger == 0) {
            t->ticks->tick.notify_one();
        } else {
            t->thing_change.notify_one();
        }
        co_await t->until_logged(param.record);
        co_await t->stop();
    }(this, param));
    // Read after run_in_pool, once the loop has ended.
    EXPECT_EQ(refreshes(), param.refreshes);
}

// Failing refreshes still count: with monitoring on, start-up plus trigger makes 2.
INSTANTIATE_TEST_SUITE_P(
    Triggers, PeriodicTriggers,
    ::testing::Values(
        TriggerCase{"TickMonitoringOff",
                    0,
                    false,
                    {},
                    "Energy monitoring disabled - skipping data transmission to cloud",
                    0},
        TriggerCase{"TickRefreshFails", 0, true, "Error fetching things from Nymea: gone",
                    "Failed to update ThingsStore: Error fetching things from Nymea: gone", 2},
        TriggerCase{
            "ThingChangeMonitoringOff",
            1,
            false,
            {},
            "Thing change notification received, but energy monitoring disabled \u2014 skipping update",
            0},
        TriggerCase{"ThingChangeRefreshes",
                    1,
                    true,
                    {},
                    "Thing change notification received \u2014 triggering immediate update",
                    2},
        TriggerCase{"ThingChangeRefreshFails", 1, true, "boom",
                    "Failed to update ThingsStore after thing change notification: boom", 2}),
    [](const auto& info) { return info.param.name; });

TEST_F(PeriodicDataTest, FailedStartUpRefreshStillCountsAsTheInitialTransmission) {
    // Set before the loop starts, so the start-up refresh itself fails.
    script->refresh_failure = "Error fetching things from Nymea: closed";
    run_in_pool([](PeriodicDataTest* t) -> awaitable<void> {
        co_await t->preferences.update_cloud_preferences({true, true, false});
        co_await t->start_loop();
        // The redundant log shows the failed attempt still marked the start-up transmission as
        // done.
        co_await t->until_logged(std::string(kRedundant));
        co_await t->stop();
    }(this));
    EXPECT_TRUE(
        sink->contains("Failed to send initial telemetry data: Error fetching things from Nymea: closed"));
    EXPECT_EQ(refreshes(), 1U);
}

constexpr std::string_view kLateUuid = "Nymea server UUID stored - sending initial telemetry data.";

// nymead comes up after the loop has started, with energy monitoring already on (an override in the settings
// file): the start-up transmission runs as soon as the handshake stores the server UUID, without waiting
// for a poll tick, and once only, however often the UUID is stored again.
TEST_F(PeriodicDataTest, StartUpTransmissionRunsWhenTheServerUuidIsStored) {
    run_in_pool([](PeriodicDataTest* t) -> awaitable<void> {
        co_await t->preferences.update_cloud_preferences({true, true, false});
        co_await t->start_loop(false);
        co_await t->until_waiting();
        // Monitoring is on but the UUID is absent, so the loop waits without refreshing.
        EXPECT_EQ(t->refreshes(), 0U) << "a refresh without the UUID cannot be the start-up transmission";

        co_await t->store_server_uuid();
        co_await t->until([t] { return t->refreshes_with_uuid() == 1; }, "start-up refresh");
        // A reconnect stores the UUID again; then a tick.
        co_await t->store_server_uuid();
        t->ticks->tick.notify_one();
        co_await t->until([t] { return t->refreshes_with_uuid() == 2; }, "tick refresh");
        // With the start-up transmission done, off then on is logged as redundant rather than
        // refreshing.
        co_await t->preferences.update_cloud_preferences({true, false, false});
        co_await t->preferences.update_cloud_preferences({true, true, false});
        co_await t->until_logged(std::string(kRedundant));
        co_await t->stop();
    }(this));
    EXPECT_EQ(refreshes(), 2U);
    // Storing the UUID twice still starts the start-up transmission only once.
    EXPECT_EQ(sink->count(kLateUuid), 1U);
    EXPECT_TRUE(sink->contains(
        "No nymea server UUID yet - initial data transmission waits for the nymea handshake."));
    EXPECT_FALSE(sink->contains("Failed to send initial telemetry data"));
    EXPECT_FALSE(sink->contains("Sending initial telemetry data immediately on startup."));
}

// Still only while energy monitoring is on: switched off before the handshake, the waiting start-up
// transmission is dropped, and switching it on later refreshes as it does after any start without one.
TEST_F(PeriodicDataTest, AWaitingStartUpTransmissionIsDroppedWhenMonitoringGoesOff) {
    run_in_pool([](PeriodicDataTest* t) -> awaitable<void> {
        co_await t->preferences.update_cloud_preferences({true, true, false});
        co_await t->start_loop(false);
        co_await t->until_waiting();
        // Turned off before the UUID arrives, so storing it drops the waiting transmission.
        co_await t->preferences.update_cloud_preferences({true, false, false});
        co_await t->store_server_uuid();
        co_await t->until_logged(
            "Energy monitoring disabled on startup - skipping initial data transmission.");
        EXPECT_EQ(t->refreshes(), 0U);

        co_await t->preferences.update_cloud_preferences({true, true, false});
        co_await t->until_logged(std::string(kActivated));
        // Activation refreshes as after any start without a transmission.
        co_await t->until([t] { return t->refreshes_with_uuid() == 1; }, "activation refresh");
        co_await t->stop();
    }(this));
    EXPECT_EQ(refreshes(), 1U);
    EXPECT_FALSE(sink->contains(kLateUuid));
}

TEST_F(PeriodicDataTest, StoreInitialisationIsRetriedUntilItSucceeds) {
    // Two scripted failures make the third init succeed.
    script->init_failures = {"disk gone", "disk gone"};
    run_in_pool([](PeriodicDataTest* t) -> awaitable<void> {
        co_await t->start_loop();
        co_await t->until_waiting();
        co_await t->stop();
    }(this));
    EXPECT_EQ(script->inits, 3U);
    // One retry message per failed init.
    EXPECT_EQ(sink->count("Failed to initialize ThingsStore: disk gone. Trying again in 1 second..."), 2U);
}

// The retry pause ends on cancellation; the loop does not wait it out.
TEST_F(PeriodicDataTest, CancellationDuringStoreRetryEndsTheLoop) {
    script->init_failures = {"disk gone"};
    // An hour-long pause the test cannot wait out; only cancellation can end it in time.
    options.init_retry_delay = 1h;
    run_in_pool([](PeriodicDataTest* t) -> awaitable<void> {
        co_await t->start_loop();
        co_await t->until_logged("Failed to initialize ThingsStore: disk gone. Trying again in 1 second...");
        co_await t->stop();
    }(this));
    EXPECT_TRUE(
        sink->contains("Cancellation token is cancelled, exiting periodic data loop during initialization."));
    // Init never succeeded, so the poll timer was never started.
    EXPECT_FALSE(ticks->started.load());
}

}  // namespace
}  // namespace periodic_data_test
}  // namespace vandrel::daemon
