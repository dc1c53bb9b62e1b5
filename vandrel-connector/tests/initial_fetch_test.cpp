/*
 * Tests fetch_initial_cloud_configuration. It sends a PeriodicData request for
 * "Hems.GetCloudConfiguration" on the request channel, waits up to a deadline for the reply, and
 * reads the cloudConfiguration in object or array form. It then sends the result on the config
 * channel and logs exactly two records under vandrel_connector::run. answer_one plays nymead's
 * side according to a FetchCase and records the request it saw in a shared Outcome. The
 * parameterized cases cover good replies, error statuses, malformed params, a dropped reply
 * sender, a closed request channel and a missed deadline. Two edge tests cover a full request
 * channel and a closed config channel.
 */
#include "nymea_link/initial_fetch.hpp"
#include "async/cancellation.hpp"
#include "log_capture.hpp"
#include "run_in_pool.hpp"

#include <gtest/gtest.h>
#include <boost/asio/detached.hpp>

#include <optional>
#include <string>

namespace vandrel::daemon {
namespace initial_fetch_test {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using common::NymeaResponseStatus;
using testing::run_in_pool;

// Reply sends a response. DropReplySender returns without sending, so the reply sender is
// destroyed with the request. NeverAnswer keeps the request alive until the test finishes.
// ChannelClosed closes the request channel before the fetch starts.
enum class Answer { Reply, DropReplySender, NeverAnswer, ChannelClosed };

// status, params and error make up the scripted reply. params is JSON text that is parsed only
// when present.
struct FetchCase {
    std::string name;
    Answer answer;
    std::optional<NymeaResponseStatus> status;
    std::optional<std::string> params;
    std::optional<std::string> error;
    // The WARN record, or none when the fetch succeeds.
    std::optional<std::string> warning;
    // The configuration expected on the config channel, or empty when the fetch fails.
    std::optional<nymea::CloudConfiguration> sent;
};

// Shared with the detached responder, so the test can read what it saw after the fetch returns.
struct Outcome {
    std::optional<nymea::RpcRequest> request;
    std::optional<nymea::CloudConfiguration> sent;
};

// nymead's side of the request channel, as the nymea client presents it.
awaitable<void> answer_one(async::Receiver<nymea::NymeaConnectorRequest> requests, FetchCase script,
                           std::shared_ptr<Outcome> outcome, async::CancellationToken test_done) {
    // Takes exactly one request. An empty item or another request variant fails the test.
    auto item = co_await requests.receive();
    if (!item || !std::holds_alternative<nymea::PeriodicData>(*item)) {
        ADD_FAILURE() << "expected a PeriodicData request";
        co_return;
    }
    auto& periodic = std::get<nymea::PeriodicData>(*item);
    outcome->request = periodic.request;
    if (script.answer == Answer::NeverAnswer) {
        // Holds the reply sender until the test cancels, so the fetch ends at its deadline rather
        // than seeing a dropped sender.
        co_await test_done.cancelled();
    } else if (script.answer == Answer::Reply) {
        common::NymeaResponse reply;
        reply.id = 7;
        reply.status = script.status;
        reply.error = script.error;
        // NoStatus and NoParams leave params unset, so the response carries none.
        if (script.params) {
            reply.params = nlohmann::json::parse(*script.params);
        }
        (void)periodic.reply.send(std::move(reply));
    }
}

class InitialFetch : public vandrel::testing::LogCaptureTest,
                     public ::testing::WithParamInterface<FetchCase> {};

TEST_P(InitialFetch, ReportsOneOutcome) {
    const auto& param = GetParam();
    auto outcome = std::make_shared<Outcome>();
    // The lambda has no captures, and param and outcome are parameters, so the coroutine frame
    // holds its own copies while it runs.
    run_in_pool([](FetchCase param, std::shared_ptr<Outcome> outcome) -> awaitable<void> {
        // Capacity 64 leaves room, so sending the request never waits.
        auto [request_tx, request_rx] = async::channel<nymea::NymeaConnectorRequest>(64);
        auto [config_tx, config_rx] = async::unbounded_channel<nymea::CloudConfiguration>();
        async::CancellationToken test_done;
        if (param.answer == Answer::ChannelClosed) {
            // The receiver is moved into a local that is destroyed at the end of this block, which
            // closes the channel before the fetch sends.
            auto gone = std::move(request_rx);
        } else {
            auto executor = co_await boost::asio::this_coro::executor;
            boost::asio::co_spawn(executor, answer_one(std::move(request_rx), param, outcome, test_done),
                                  boost::asio::detached);
        }
        // A 50ms deadline keeps the NeverAnswer case short. The expected warning still says 15 s,
        // so the logged text does not follow the deadline passed in.
        const auto deadline = param.answer == Answer::NeverAnswer ? 50ms : 20s;
        co_await fetch_initial_cloud_configuration(std::move(request_tx), std::move(config_tx), deadline);
        // Releases a NeverAnswer responder that is still waiting.
        test_done.cancel();
        // A non-blocking read: a configuration counts only if the fetch sent it before returning.
        outcome->sent = config_rx.try_receive();
    }(param, outcome));

    EXPECT_EQ(outcome->sent, param.sent);
    // With the channel closed, no request is ever received.
    if (param.answer != Answer::ChannelClosed) {
        ASSERT_TRUE(outcome->request);
        EXPECT_EQ(*outcome->request,
                  (nymea::RpcRequest{std::nullopt, "Hems.GetCloudConfiguration", std::nullopt}));
    }
    auto lines = sink->lines();
    // Exactly two records for every outcome: the start message and either the success or a single
    // warning.
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_EQ(lines[0].message, "Fetching initial cloud configuration from Nymea...");
    if (param.warning) {
        EXPECT_EQ(lines[1].level, log::Level::Warn);
        EXPECT_EQ(lines[1].message, *param.warning);
    } else {
        EXPECT_EQ(lines[1].message, "Initial cloud configuration fetched");
        // On success, both flags are logged as the fields "true" or "false".
        EXPECT_EQ(
            lines[1].fields,
            (std::vector<std::pair<std::string, std::string>>{
                {"cloud_enabled", param.sent->cloud_enabled ? "true" : "false"},
                {"energy_monitoring_enabled", param.sent->energy_monitoring_enabled ? "true" : "false"}}));
    }
    for (const auto& line : lines) {
        EXPECT_EQ(line.target, "vandrel_connector::run");
    }
}

constexpr auto kOk = NymeaResponseStatus::Success;
const std::string kFailed = "Failed to fetch initial cloud configuration: ";

// The array form is positional: cloud connection, energy monitoring, research data. An
// Unauthorized status fails even with params present, and replies without a Success status report
// the error text as Some("…") or None.
INSTANTIATE_TEST_SUITE_P(
    Replies, InitialFetch,
    ::testing::Values(
        FetchCase{"Object",
                  Answer::Reply,
                  kOk,
                  R"({"cloudConfiguration":{"cloudConnectionEnabled":true,"energyMonitoringEnabled":false,)"
                  R"("researchDataEnabled":true}})",
                  {},
                  {},
                  nymea::CloudConfiguration{true, false, true}},
        FetchCase{"ArrayForm",
                  Answer::Reply,
                  kOk,
                  R"({"cloudConfiguration":[false,true,false]})",
                  {},
                  {},
                  nymea::CloudConfiguration{false, true, false}},
        FetchCase{"ErrorStatus",
                  Answer::Reply,
                  NymeaResponseStatus::Error,
                  {},
                  "Unknown \"method\"",
                  kFailed + R"(GetCloudConfiguration request failed: Some("Unknown \"method\""))",
                  {}},
        FetchCase{"Unauthorized",
                  Answer::Reply,
                  NymeaResponseStatus::Unauthorized,
                  R"({"cloudConfiguration":[]})",
                  {},
                  kFailed + "GetCloudConfiguration request failed: None",
                  {}},
        FetchCase{"NoStatus",
                  Answer::Reply,
                  {},
                  {},
                  {},
                  kFailed + "GetCloudConfiguration request failed: None",
                  {}},
        FetchCase{"NoParams", Answer::Reply, kOk, {}, {}, kFailed + "No params in response", {}},
        FetchCase{"EmptyParams",
                  Answer::Reply,
                  kOk,
                  "{}",
                  {},
                  kFailed + "Missing 'cloudConfiguration' key in response",
                  {}},
        FetchCase{"ArrayParams",
                  Answer::Reply,
                  kOk,
                  "[true]",
                  {},
                  kFailed + "Missing 'cloudConfiguration' key in response",
                  {}},
        FetchCase{"KeyMissing",
                  Answer::Reply,
                  kOk,
                  R"({"cloudConfiguration":{"cloudConnectionEnabled":true,"energyMonitoringEnabled":true}})",
                  {},
                  kFailed + "Failed to parse CloudConfiguration: missing field `researchDataEnabled`",
                  {}},
        FetchCase{"WrongType",
                  Answer::Reply,
                  kOk,
                  R"({"cloudConfiguration":"on"})",
                  {},
                  kFailed +
                      "Failed to parse CloudConfiguration: invalid type: string \"on\", expected struct "
                      "CloudConfiguration",
                  {}},
        FetchCase{"ReplySenderDropped",
                  Answer::DropReplySender,
                  {},
                  {},
                  {},
                  kFailed + "Failed to receive GetCloudConfiguration response: RecvError(())",
                  {}},
        FetchCase{"RequestChannelClosed",
                  Answer::ChannelClosed,
                  {},
                  {},
                  {},
                  kFailed + "Failed to send GetCloudConfiguration request: channel closed",
                  {}},
        FetchCase{"NoAnswerBeforeDeadline",
                  Answer::NeverAnswer,
                  {},
                  {},
                  {},
                  "Timed out (15 s) waiting for initial cloud configuration. MQTT will not start until a "
                  "CloudConfigurationChanged notification is received.",
                  {}}),
    [](const auto& info) { return info.param.name; });

class InitialFetchEdges : public vandrel::testing::LogCaptureTest {};

// The deadline covers the wait for room in a full request channel too.
TEST_F(InitialFetchEdges, DeadlineCoversAFullRequestChannel) {
    // Fills the channel with capacity 1, whose receiver is kept but never read, so the fetch's
    // send has to wait for room.
    run_in_pool([]() -> awaitable<void> {
        auto [request_tx, request_rx] = async::channel<nymea::NymeaConnectorRequest>(1);
        auto [config_tx, config_rx] = async::unbounded_channel<nymea::CloudConfiguration>();
        auto [filler_reply, filler_rx] = async::oneshot::channel<nymea::NymeaReply>();
        (void)request_tx.try_send(nymea::PeriodicData{{}, std::move(filler_reply)});
        // The deadline runs out while the send is still waiting, and the same timeout warning as
        // for an unanswered request is logged.
        co_await fetch_initial_cloud_configuration(request_tx, std::move(config_tx), 50ms);
        // Nothing reaches the config channel after a timeout.
        EXPECT_FALSE(config_rx.try_receive());
    }());
    EXPECT_TRUE(sink->contains(
        "Timed out (15 s) waiting for initial cloud configuration. MQTT will not start until a "
        "CloudConfigurationChanged notification is received."));
}

TEST_F(InitialFetchEdges, SupervisorGoneIsAnError) {
    // A valid reply, so the only thing that fails is handing on the configuration.
    FetchCase script{"", Answer::Reply, kOk, R"({"cloudConfiguration":[true,true,false]})", {}, {}, {}};
    run_in_pool([](FetchCase script) -> awaitable<void> {
        auto [request_tx, request_rx] = async::channel<nymea::NymeaConnectorRequest>(64);
        // Only the sender is kept, and the receiver is destroyed at once, so sending the parsed
        // configuration fails with "channel closed".
        auto config_tx = async::unbounded_channel<nymea::CloudConfiguration>().first;
        auto executor = co_await boost::asio::this_coro::executor;
        // A default token is enough, since this script never waits for cancellation.
        boost::asio::co_spawn(executor,
                              answer_one(std::move(request_rx), script, std::make_shared<Outcome>(), {}),
                              boost::asio::detached);
        co_await fetch_initial_cloud_configuration(std::move(request_tx), std::move(config_tx), 20s);
    }(script));
    auto lines = sink->lines();
    ASSERT_FALSE(lines.empty());
    // This failure is logged at Error, not at the Warn level used for failed fetches.
    EXPECT_EQ(lines.back().level, log::Level::Error);
    EXPECT_EQ(lines.back().message, "Failed to send initial cloud config to supervisor: channel closed");
}

}  // namespace
}  // namespace initial_fetch_test
}  // namespace vandrel::daemon
