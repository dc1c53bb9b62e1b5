// The Hems fetch and the telemetry of one thing against scripted nymead answers.

#include "things/hems_configs.hpp"
#include "things/request_exchange.hpp"
#include "things/things.hpp"

#include "client_harness.hpp"
#include "log_capture.hpp"
#include "run_in_pool.hpp"
#include "things_test_support.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

namespace vandrel::nymea::test {

using vandrel::testing::eventually;
using vandrel::testing::LogCapture;
using vandrel::testing::run_in_pool;

namespace nymea_exchange_test {
namespace {

using Json = nlohmann::json;
using testing::Reply;

// Fixed ids: kThing is the thing, kClass its class, and kPower and kLevel the two state types that
// the telemetry tests describe.
const std::string kThing = "aaaaaaaa-0000-4000-8000-000000000001";
const std::string kClass = "cccccccc-0000-4000-8000-000000000001";
const std::string kPower = "22222222-0000-4000-8000-000000000001";
const std::string kLevel = "22222222-0000-4000-8000-000000000002";

class ExchangeTest : public ::testing::Test {
  protected:
    ExchangeTest() {
        // The cloud configuration answer is scripted before the peer starts, so it is in place
        // when the client connects. The constructor then waits until the client has learned the
        // server uuid before any test sends a request.
        answer_cloud_configuration(peer_);
        peer_.start();
        client_ = std::make_unique<ClientRun>(peer_.port());
        EXPECT_TRUE(eventually([&] { return client_->server_uuid().has_value(); }));
    }
    // Ends the client in the body, so it stops while the peer and the log capture are still alive.
    ~ExchangeTest() override { client_.reset(); }

    LogCapture logs_;
    testing::NymeadPeer peer_;
    std::unique_ptr<ClientRun> client_;
};

TEST_F(ExchangeTest, HemsFailuresOnlyEmptyTheirOwnPart) {
    // Each Hems method gets one scripted reply; the expectations below show which reply shapes the
    // decoder keeps.
    peer_.on("Hems.GetPvConfigurations", {Reply::success(Json{{"pvConfigurations", Json::array()}})});
    // One element without batteryThingId fails the whole battery list, not just that element.
    peer_.on("Hems.GetBatteryConfigurations",
             {Reply::success(Json{{"batteryConfigurations",
                                   Json::array({Json{{"batteryThingId", kThing}}, Json::object()})}})});
    // A null list counts as a failure and is logged.
    peer_.on("Hems.GetChargingConfigurations", {Reply::success(Json{{"chargingConfigurations", nullptr}})});
    peer_.on("Hems.GetSwitchConfigurations",
             {Reply::success(Json::array({Json::array({Json{{"switchThingId", kThing}}})}))});
    peer_.on("Hems.GetHousholdPhaseLimit", {Reply::success(Json{{"housholdPhaseLimit", 16.5}})});
    // A success that carries no params is reported as a Response Error.
    peer_.on("Hems.GetDevConfigPvSurplus", {Reply::success_without_params()});
    peer_.on("Hems.GetEmsConfigurations",
             {Reply::success(Json{{"emsConfigurations", Json::array({Json::object()})}})});
    auto configs = client_->run(fetch_all_hems_configs(*client_->requests));
    EXPECT_TRUE(configs.pv_configurations.empty());
    EXPECT_TRUE(configs.battery_configurations.empty()) << "one bad element fails the list";
    EXPECT_TRUE(configs.charging_configurations.empty());
    ASSERT_EQ(configs.switch_configurations.size(), 1u) << "params as an array of the one value";
    EXPECT_EQ(configs.ems_configurations.size(), 1u);
    EXPECT_FALSE(configs.houshold_phase_limit);
    EXPECT_FALSE(configs.dev_config_pv_surplus);
    // The cloud configuration comes from the fixture's own scripted answer.
    EXPECT_TRUE(configs.cloud_configuration);
    EXPECT_FALSE(logs_->has(log::Level::Warn, "GetPvConfigurations failed"));
    EXPECT_TRUE(logs_->has(log::Level::Warn, "fetch_all_hems_configs: GetBatteryConfigurations failed: "));
    EXPECT_TRUE(logs_->has(log::Level::Warn, "fetch_all_hems_configs: GetChargingConfigurations failed: "));
    EXPECT_TRUE(logs_->has(log::Level::Warn, "fetch_all_hems_configs: GetHousholdPhaseLimit failed: "));
    EXPECT_TRUE(logs_->has(log::Level::Warn,
                           "fetch_all_hems_configs: GetDevConfigPvSurplus failed: Response Error: "));
    // Methods the peer does not know are refused by it, each with its warning.
    EXPECT_TRUE(logs_->has(log::Level::Warn,
                           "fetch_all_hems_configs: GetUserConfigurations failed: Response Error: "));
}

TEST_F(ExchangeTest, AClosedRequestChannelFailsEveryRequestAtOnce) {
    // Dropping the receiver at once closes the channel, so no request can reach a client.
    auto [closed, receiver] = async::channel<NymeaConnectorRequest>(1);
    { auto dropped = std::move(receiver); }
    auto configs = client_->run(fetch_all_hems_configs(closed));
    EXPECT_TRUE(configs.pv_configurations.empty());
    EXPECT_FALSE(configs.cloud_configuration);
    // Every request fails at once, and each leaves its own warning under the
    // fetch_all_hems_configs prefix, fifteen in all.
    EXPECT_EQ(logs_->count(log::Level::Warn, "fetch_all_hems_configs:"), 15u);
}

// The nymea client drops the reply sender of a request that failed on its side.
boost::asio::awaitable<void> drop_one(async::Receiver<NymeaConnectorRequest> inbox) {
    // Takes the request and lets it go out of scope, so its reply sender is dropped unanswered.
    auto dropped = co_await inbox.receive();
    EXPECT_TRUE(dropped);
}

TEST(RequestExchange, ADroppedReplyIsAnOtherErrorNamingWhatCame) {
    auto error = run_in_pool([]() -> boost::asio::awaitable<std::string> {
        auto [requests, inbox] = async::channel<NymeaConnectorRequest>(1);
        auto executor = co_await boost::asio::this_coro::executor;
        // Runs the receiver detached on the same executor, so it can take the request while
        // request_params awaits the reply.
        boost::asio::co_spawn(executor, drop_one(std::move(inbox)), boost::asio::detached);
        auto reply = co_await request_params(requests, "Energy.GetRootMeter");
        // Yields the error text so that it can be compared after run_in_pool returns.
        co_return reply ? std::string("a reply") : reply.error().to_string();
    }());
    EXPECT_EQ(error, "Other Error: Expected Periodic Data Nymea response, got: Err(RecvError(()))");
}

// Adds a solarinverter class whose scripted GetStateTypes answer describes kPower as a Double in
// watts and kLevel as an Int without a unit.
class TelemetryTest : public ExchangeTest {
  protected:
    TelemetryTest() {
        thing_class_.id = uuid(kClass);
        thing_class_.interfaces = {"solarinverter"};
        peer_.on(
            "Integrations.GetStateTypes",
            {Reply::success(Json{
                {"stateTypes", Json::array({state_type_json(kPower, "currentPower", "Double", "UnitWatt"),
                                            state_type_json(kLevel, "batteryLevel", "Int", nullptr)})}})});
    }
    // Builds a state type entry and leaves out the unit key when the unit is null.
    static Json state_type_json(const std::string& id, const std::string& name, const std::string& type,
                                Json unit) {
        Json t{{"id", id},     {"name", name},      {"displayName", name},
               {"type", type}, {"defaultValue", 0}, {"index", 0}};
        if (!unit.is_null()) {
            t["unit"] = unit;
        }
        return t;
    }
    static Json value_json(const std::string& type, Json value) {
        return Json{{"stateTypeId", type}, {"value", std::move(value)}, {"filter", "StateValueFilterNone"}};
    }
    // Fetches the telemetry of kThing as a Pv asset, without a state type cache.
    boost::system::result<std::optional<common::AssetSnapshot>, std::string> fetch() {
        return client_->run(fetch_thing_telemetry(uuid(kThing), *client_->requests, thing(kThing, kClass),
                                                  thing_class_, *client_->averager, common::AssetKind::Pv));
    }
    ThingClass thing_class_;
};

TEST_F(TelemetryTest, MeasurementsInReplyOrderWithTheAveragedPower) {
    // Four values: a level, an unknown state type id, a power, and a level given as text.
    peer_.on("Integrations.GetStateValues",
             {Reply::success(Json{
                 {"thingError", "ThingErrorNoError"},
                 {"values",
                  Json::array({value_json(kLevel, 64), value_json("99999999-0000-4000-8000-000000000001", 1),
                               value_json(kPower, 500.0), value_json(kLevel, "x")})}})});
    // The samples 1000 W and 3000 W average to 2000 W, which shows up as 2.0 kW in place of the
    // 500 W in the reply.
    client_->run(client_->averager->add_sample(uuid(kThing), uuid(kPower), 1000));
    client_->run(client_->averager->add_sample(uuid(kThing), uuid(kPower), 3000));
    auto snapshot = fetch();
    ASSERT_TRUE(snapshot && *snapshot) << (snapshot ? "" : snapshot.error());
    const auto& measurements = (*snapshot)->measurements;
    ASSERT_EQ(measurements.size(), 2u) << "unknown state type skipped, the text value not convertible";
    EXPECT_EQ(common::quantity_debug(measurements[0].quantity), "I64(64)");
    EXPECT_EQ(measurements[0].kind, common::SignalKind::Soc);
    EXPECT_EQ(common::quantity_debug(measurements[1].quantity),
              "Power(Power { quantity: 2.0, unit: KiloWatt })");
    EXPECT_EQ(measurements[1].kind, common::SignalKind::ElectricPowerPlus);
    EXPECT_EQ((*snapshot)->asset_uuid, uuid(kThing));
    EXPECT_EQ((*snapshot)->interfaces, thing_class_.interfaces);
    // The debug count includes skipped values: 4, not 2.
    EXPECT_TRUE(logs_->has(log::Level::Debug, "Thing " + kThing + " has 4 state values"));
}

TEST_F(TelemetryTest, NoValuesGiveNoSnapshotAndFailuresNameTheThing) {
    // The three replies serve the three fetches in order: no values key, an empty values list,
    // then a failure.
    peer_.on("Integrations.GetStateValues",
             {Reply::success(Json{{"thingError", "ThingErrorNoError"}}),
              Reply::success(Json{{"thingError", "ThingErrorNoError"}, {"values", Json::array()}}),
              Reply::failure("gone")});
    auto absent = fetch();
    ASSERT_TRUE(absent);
    // A reply without values gives no snapshot and no debug line.
    EXPECT_FALSE(*absent);
    EXPECT_FALSE(logs_->has(log::Level::Debug, "state values"));
    auto empty = fetch();
    ASSERT_TRUE(empty);
    EXPECT_FALSE(*empty);
    // An empty list also gives no snapshot, but it still logs its count of zero.
    EXPECT_TRUE(logs_->has(log::Level::Debug, "Thing " + kThing + " has 0 state values"));
    auto failed = fetch();
    ASSERT_FALSE(failed);
    // rfind at position 0 checks that the error starts with the prefix naming the thing.
    EXPECT_EQ(
        failed.error().rfind("Error fetching state values for thing " + kThing + ": Response Error: ", 0), 0u)
        << failed.error();
}

TEST_F(TelemetryTest, AStateTypeCacheAsksOncePerClass) {
    peer_.on("Integrations.GetStateValues",
             {Reply::success(Json{{"thingError", "ThingErrorNoError"},
                                  {"values", Json::array({value_json(kLevel, 5)})}})});
    // One cache is shared by all three fetches of the same class.
    StateTypeCache cache;
    for (int i = 0; i < 3; ++i) {
        auto snapshot = client_->run(
            fetch_thing_telemetry(uuid(kThing), *client_->requests, thing(kThing, kClass), thing_class_,
                                  *client_->averager, common::AssetKind::Pv, &cache));
        ASSERT_TRUE(snapshot && *snapshot);
        EXPECT_EQ(common::quantity_debug((*snapshot)->measurements.at(0).quantity), "I64(5)");
    }
    // GetStateValues is asked on each fetch, while GetStateTypes is seen once and not again within
    // 50 ms, since the cache keeps the class's state types.
    EXPECT_TRUE(peer_.wait_for_method("Integrations.GetStateValues", 2));
    EXPECT_TRUE(peer_.wait_for_method("Integrations.GetStateTypes", 0));
    EXPECT_FALSE(peer_.wait_for_method("Integrations.GetStateTypes", 1, std::chrono::milliseconds(50)));
}

}  // namespace
}  // namespace nymea_exchange_test
}  // namespace vandrel::nymea::test
