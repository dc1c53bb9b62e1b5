/*
 * Checks how incoming nymea messages are classified by notification_action and then routed by
 * dispatch_message. A name table, its near misses and generated configuration names pin down the
 * classifier. The Dispatch fixture builds DispatchTargets from two unbounded channels, a fresh
 * PowerAverager and a Notify. Each test runs messages through dispatch_message on the pool, then
 * inspects the averager, the wake-up, the two receivers and the captured log. Some tests first
 * reset a receiver to close its channel, so the failed-send path is exercised.
 */
#include "client/dispatch.hpp"
#include "async/select.hpp"
#include "async/timer.hpp"
#include "json/uuid.hpp"
#include "log_capture.hpp"
#include "run_in_pool.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vandrel::nymea {
namespace dispatch_test {
namespace {

using nlohmann::json;
using vandrel::testing::run_in_pool;
using enum NotificationAction;

// One expected classification: the exact notification name and the action notification_action must
// return for it.
struct NameCase {
    std::string name;
    NotificationAction action;
};

// Builds the full expected table from hand-listed names plus generated Hems configuration names,
// all compared as exact strings.
std::vector<NameCase> name_cases() {
    std::vector<NameCase> cases{{"Integrations.StateChanged", StateChange},
                                {"Integrations.ThingAdded", ThingChange},
                                {"Integrations.ThingChanged", ThingChange},
                                {"Integrations.ThingRemoved", ThingChange},
                                {"Hems.CloudConfigurationChanged", CloudConfigurationChange},
                                {"Energy.PowerBalanceLogEntryAdded", Ignore},
                                {"Hems.HousholdPhaseLimitChanged", ConfigurationChange},
                                {"Hems.EmsConfigurationChanged", ConfigurationChange},
                                {"Hems.DevConfigPvSurplusChanged", ConfigurationChange},
                                // Near misses go to the cloud.
                                {"Hems.HouseholdPhaseLimitChanged", ForwardToCloud},
                                {"integrations.statechanged", ForwardToCloud},
                                {"Integrations.StateChanged ", ForwardToCloud},
                                {"Hems.PvConfiguration", ForwardToCloud},
                                {"Integrations.EventTriggered", ForwardToCloud},
                                {"", ForwardToCloud}};
    // Eleven kinds times three endings add 33 ConfigurationChange names, e.g.
    // Hems.PvConfigurationAdded. Hems.PvConfiguration on its own, with no ending, is therefore
    // listed above as a near miss.
    for (const char* kind : {"Pv", "Switch", "Battery", "Heating", "User", "Charging", "ChargingOptimization",
                             "ChargingSession", "HeatingRod", "WashingMachine", "DynamicElectricPricing"}) {
        for (const char* ending : {"Added", "Changed", "Removed"}) {
            cases.push_back({std::string("Hems.") + kind + "Configuration" + ending, ConfigurationChange});
        }
    }
    return cases;
}

TEST(NotificationAction, EveryNameOfTheTableAndItsNearMisses) {
    std::size_t handled = 0;
    for (const auto& [name, action] : name_cases()) {
        EXPECT_EQ(notification_action(name), action) << name;
        handled += action != ForwardToCloud ? 1 : 0;
    }
    // The 9 hand-listed names plus the 33 generated ones are handled locally, so any entry gained
    // or lost in the table changes this count.
    EXPECT_EQ(handled, 42u);
    // A message without any notification name also goes to the cloud.
    EXPECT_EQ(notification_action(std::nullopt), ForwardToCloud);
}

// Fixed ids shared by the state_changed payloads and the lookup in average(), so both refer to the
// same thing and state type.
const std::string kThing = "8a1e1f4e-2b7c-4d3a-9f1e-0c6b5a4d3e21";
const std::string kStateType = "1b0c2d3e-4f5a-4b6c-8d7e-9f0a1b2c3d4e";

// Builds an inbound message. Passing nullopt for the name models a plain reply, and nullopt for
// params models a notification without a params field; the id defaults to 11.
common::NymeaResponse message(std::optional<std::string> name, std::optional<json> params,
                              std::int64_t id = 11) {
    common::NymeaResponse m;
    m.id = id;
    m.notification = std::move(name);
    m.params = std::move(params);
    return m;
}

common::NymeaResponse state_changed(json value) {
    return message("Integrations.StateChanged",
                   json{{"thingId", kThing}, {"stateTypeId", kStateType}, {"value", value}});
}

// Receivers are held in unique_ptr so a test can reset one, closing its channel before
// dispatching.
struct Dispatch : ::testing::Test {
    Dispatch() {
        auto [forward_sender, forward_receiver] = async::unbounded_channel<common::OutboundMessage>();
        auto [config_sender, config_receiver] = async::unbounded_channel<CloudConfiguration>();
        forwarded = std::make_unique<async::Receiver<common::OutboundMessage>>(std::move(forward_receiver));
        configs = std::make_unique<async::Receiver<CloudConfiguration>>(std::move(config_receiver));
        // Targets are emplaced only after both channels exist; they take the sending ends while
        // the fixture keeps the receiving ends.
        targets.emplace(DispatchTargets{std::move(forward_sender), std::move(config_sender),
                                        std::make_shared<PowerAverager>(), async::Notify()});
    }

    void dispatch(common::NymeaResponse m) {
        // The lambda captures nothing and takes the message and targets as parameters, so they
        // live in the coroutine frame. run_in_pool drives it to completion before returning, which
        // makes each dispatch synchronous for the assertions that follow.
        run_in_pool([](common::NymeaResponse m, const DispatchTargets& t) -> boost::asio::awaitable<void> {
            co_await dispatch_message(std::move(m), t);
        }(std::move(m), *targets));
    }

    std::optional<double> average() {
        // Returns nullopt while no numeric value has been recorded for this thing and state type,
        // which the negative tests rely on.
        return run_in_pool(targets->averager->get_average(*vandrel::json::parse_uuid(kThing),
                                                          *vandrel::json::parse_uuid(kStateType)));
    }

    // Consumes the stored wake-up, if there is one.
    bool woken() {
        // Races the notification against a zero-delay timer, so a missing wake-up yields false at
        // once instead of waiting; index 0 means the notification came first.
        return run_in_pool([](async::Notify notify) -> boost::asio::awaitable<bool> {
            auto first = co_await async::select_in_order(async::notified(notify),
                                                         async::timer_after(std::chrono::milliseconds(0)));
            co_return first.index() == 0;
        }(targets->thing_change_notify));
    }

    vandrel::testing::LogCapture log;
    std::optional<DispatchTargets> targets;
    std::unique_ptr<async::Receiver<common::OutboundMessage>> forwarded;
    std::unique_ptr<async::Receiver<CloudConfiguration>> configs;
};

TEST_F(Dispatch, NumericStateChangesFeedTheAverager) {
    dispatch(state_changed(1000));
    dispatch(state_changed(-500));
    dispatch(state_changed(2500.5));
    // 2^63 is beyond the signed 64-bit range yet still counts as numeric; the expected average is
    // the plain mean of the four values as doubles.
    dispatch(state_changed(json(std::uint64_t{1} << 63)));
    ASSERT_TRUE(average());
    EXPECT_DOUBLE_EQ(*average(), (1000.0 - 500.0 + 2500.5 + 9223372036854775808.0) / 4);
    // Numeric state changes stay local and are not forwarded to the cloud.
    EXPECT_FALSE(forwarded->try_receive());
}

TEST_F(Dispatch, OtherStateValuesAddNothingAndLogNothing) {
    // Booleans, numeric strings, null, arrays and objects are all skipped without a log record.
    for (const auto& value : {json(true), json("12"), json(nullptr), json::array({1}), json::object()}) {
        dispatch(state_changed(value));
    }
    // A StateChanged without params is likewise dropped silently.
    dispatch(message("Integrations.StateChanged", std::nullopt));
    EXPECT_FALSE(average());
    EXPECT_TRUE(log->records().empty());
    EXPECT_FALSE(forwarded->try_receive());
}

TEST_F(Dispatch, UnreadableStateChangeIsLogged) {
    // Params lacking stateTypeId cannot be parsed; the error names the missing field and nothing
    // reaches the averager.
    dispatch(message("Integrations.StateChanged", json{{"thingId", kThing}, {"value", 1}}));
    EXPECT_TRUE(
        log->has(log::Level::Error, "Failed to parse StateChanged params: missing field `stateTypeId`"));
    EXPECT_FALSE(average());
}

TEST_F(Dispatch, ThingAndConfigurationChangesWakeThePeriodicLoopOnce) {
    dispatch(message("Integrations.ThingAdded", json::object()));
    EXPECT_TRUE(log->has(log::Level::Info,
                         "Received Some(\"Integrations.ThingAdded\") notification — triggering "
                         "immediate periodic loop update"));
    // The first check consumes the stored wake-up and the second finds none, so one notification
    // leaves exactly one wake-up.
    EXPECT_TRUE(woken());
    EXPECT_FALSE(woken());

    // Each of the three configuration notifications is logged, but together they leave a single
    // stored wake-up, as the following pair of checks shows.
    for (int i = 0; i < 3; ++i) {
        dispatch(message("Hems.PvConfigurationChanged", json::object()));
    }
    EXPECT_EQ(log->count(log::Level::Info,
                         "Received HEMS config notification Some(\"Hems.PvConfigurationChanged\")"),
              3u);
    EXPECT_TRUE(woken());
    EXPECT_FALSE(woken());
    EXPECT_FALSE(forwarded->try_receive());
}

TEST_F(Dispatch, CloudConfigurationChangeGoesToTheSupervisor) {
    dispatch(message("Hems.CloudConfigurationChanged", json{{"cloudConfiguration",
                                                             {{"cloudConnectionEnabled", true},
                                                              {"energyMonitoringEnabled", false},
                                                              {"researchDataEnabled", true}}}}));
    // The parsed flags arrive on the supervisor channel in field order: cloud connection, energy
    // monitoring, research data.
    auto config = configs->try_receive();
    ASSERT_TRUE(config);
    EXPECT_EQ(*config, (CloudConfiguration{true, false, true}));
    EXPECT_TRUE(log->has(log::Level::Info,
                         "Received CloudConfigurationChanged notification: cloud_enabled=true, "
                         "energy_monitoring_enabled=false, research_data_enabled=true"));

    // Params without cloudConfiguration are logged as an error and absent params produce nothing;
    // neither sends a configuration.
    dispatch(message("Hems.CloudConfigurationChanged", json{{"other", 1}}));
    EXPECT_TRUE(
        log->has(log::Level::Error,
                 "Failed to parse CloudConfigurationChanged params: missing field `cloudConfiguration`"));
    dispatch(message("Hems.CloudConfigurationChanged", std::nullopt));
    EXPECT_FALSE(configs->try_receive());
    EXPECT_FALSE(forwarded->try_receive());
}

TEST_F(Dispatch, ClosedSupervisorChannelIsLogged) {
    // Dropping the receiver closes the supervisor channel, and the failed send is logged as a
    // warning rather than stopping dispatch.
    configs.reset();
    dispatch(message("Hems.CloudConfigurationChanged", json{{"cloudConfiguration",
                                                             {{"cloudConnectionEnabled", true},
                                                              {"energyMonitoringEnabled", true},
                                                              {"researchDataEnabled", true}}}}));
    EXPECT_TRUE(log->has(log::Level::Warn,
                         "Failed to forward CloudConfiguration change (receiver dropped): "
                         "channel closed"));
}

TEST_F(Dispatch, PowerBalanceEntriesAreOnlyLogged) {
    dispatch(message("Energy.PowerBalanceLogEntryAdded", json{{"x", 1}}));
    // Exactly one debug record and nothing forwarded: the entry is acknowledged and discarded.
    EXPECT_EQ(log->records().size(), 1u);
    EXPECT_TRUE(log->has(log::Level::Debug, "Received PowerBalanceLogEntryAdded notification — ignoring"));
    EXPECT_FALSE(forwarded->try_receive());
}

TEST_F(Dispatch, OtherNotificationsAndUnclaimedRepliesGoToTheCloud) {
    // An unrecognised notification is forwarded as an Event carrying its name.
    dispatch(message("Integrations.EventTriggered", json{{"e", 1}}, 21));
    auto event = forwarded->try_receive();
    ASSERT_TRUE(event);
    ASSERT_EQ(event->kind(), common::OutboundMessage::Kind::Event);
    EXPECT_THAT(common::outbound_debug(*event), ::testing::HasSubstr("Integrations.EventTriggered"));

    // A message with no notification name is forwarded as a Response that keeps its id, here 42.
    auto late = message(std::nullopt, json{{"ok", true}}, 42);
    late.status = common::NymeaResponseStatus::Success;
    dispatch(late);
    auto response = forwarded->try_receive();
    ASSERT_TRUE(response);
    ASSERT_EQ(response->kind(), common::OutboundMessage::Kind::Response);
    EXPECT_EQ(std::get<common::OutboundMessage::Response>(response->value).id, common::NymeaId{42});
}

TEST_F(Dispatch, ClosedCloudChannelIsLogged) {
    // With the cloud channel closed, forwarding fails and is logged as an error.
    forwarded.reset();
    dispatch(message("Integrations.EventTriggered", json::object()));
    EXPECT_TRUE(
        log->has(log::Level::Error, "Error sending MQTT response from nymea to cloud: channel closed"));
}

}  // namespace
}  // namespace dispatch_test
}  // namespace vandrel::nymea
