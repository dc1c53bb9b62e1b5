// Requests, replies, notifications and cloud commands through a connected client and the nymead test peer.

#include "client_harness.hpp"
#include "log_capture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vandrel::nymea {
namespace client_requests_test {
namespace {

using nlohmann::json;
using test::ClientRun;
using ::testing::HasSubstr;
using testing::NymeadPeer;
using testing::Reply;
using ::testing::StartsWith;
using vandrel::testing::LogCapture;

vandrel::json::Uuid uuid(std::string_view text) {
    return *vandrel::json::parse_uuid(text);
}

// Both the outer Skarnold id and the inner request id are set to `id`, so an answer can be matched
// to the command by either one. Leaving `params` empty sends the request without params.
Skarnold raw_command(std::uint32_t id, std::string method, std::optional<json> params = std::nullopt) {
    return Skarnold{common::NymeaId{id}, common::CloudCommand{common::NymeaRequest{
                                             common::NymeaId{id}, std::move(method), std::move(params)}}};
}

// The peer is started and scripted to answer the cloud configuration before the client connects.
// The constructor then waits for the first configuration, so every test begins after the handshake
// has finished.
struct Requests : ::testing::Test {
    explicit Requests(ClientOptions options = {}) {
        peer.start();
        test::answer_cloud_configuration(peer);
        client.emplace(peer.port(), options);
        EXPECT_TRUE(client->next_config());
    }
    // Resetting the client explicitly makes sure it is gone before `peer.stop()` runs, instead of
    // after the destructor body.
    ~Requests() override {
        client.reset();
        peer.stop();
    }

    // Returns the next forwarded message turned into a cloud answer, or nullopt when nothing was
    // forwarded.
    std::optional<test::CloudAnswer> next_answer() {
        auto message = client->next_forwarded();
        return message ? test::nymea_answer(*message) : std::nullopt;
    }

    // Declared first, so it is built before the peer and client and destroyed after them; log
    // lines written while the client shuts down are still recorded.
    LogCapture log;
    NymeadPeer peer;
    std::optional<ClientRun> client;
};

// A failure reply from the peer still produces a reply, with status Error and the peer's text in
// `error`, not an empty result.
TEST_F(Requests, AnErrorReplyIsStillTheReply) {
    peer.on("Test.Fails", {Reply::failure("broken")});
    auto reply = client->periodic(RpcRequest{std::nullopt, "Test.Fails", std::nullopt});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, common::NymeaResponseStatus::Error);
    EXPECT_EQ(reply->error, "broken");
    // `params()` is empty here because the request was made with nullopt params, so no params
    // field went on the wire.
    EXPECT_FALSE(peer.wait_for_method("Test.Fails")->params());
}

// 4000000000 is above the signed 32-bit range but fits an unsigned one. The caller gets its own id
// back, while the line on the wire carries a different id.
TEST_F(Requests, AnExplicitIdComesBackAndTheWireCarriesOurOwn) {
    peer.on("Test.Echo", {Reply::success(json{{"ok", 1}})});
    auto reply = client->periodic(RpcRequest{4000000000u, "Test.Echo", json::object()});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->id, 4000000000LL);
    EXPECT_NE(*peer.wait_for_method("Test.Echo")->id(), 4000000000LL);
}

// Two requests in flight that their callers gave the same id never take each other's replies.
TEST_F(Requests, CloudIdsAndOwnIdsNeverShareTheWire) {
    // The 200 ms delay keeps the slow request waiting while the fast one is made, so both are in
    // flight at once.
    peer.on("Test.Slow", {Reply::success(json{{"from", "slow"}}).delayed(std::chrono::milliseconds(200))});
    peer.on("Test.Fast", {Reply::success(json{{"from", "fast"}})});
    // Sets `nymea_id_counter()` to 77, the same value as the raw command's id and the periodic
    // request's explicit id. Reusing any of these on the wire would then show as two lines with
    // the same id.
    nymea_id_counter() = 77;
    client->submit(raw_command(77, "Test.Slow"));
    // Waiting until the slow request has reached the peer makes sure the fast one is sent after
    // it.
    ASSERT_TRUE(peer.wait_for_method("Test.Slow"));
    auto periodic = client->periodic(RpcRequest{77u, "Test.Fast", std::nullopt});
    ASSERT_TRUE(periodic);
    EXPECT_EQ(periodic->params, (json{{"from", "fast"}}));
    // The fast reply comes back first, even though it was sent second, and it carries the caller's
    // id 77.
    EXPECT_EQ(periodic->id, 77);

    auto answer = next_answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->id, common::NymeaId{77});
    EXPECT_EQ(answer->value, (json{{"from", "slow"}}));
    // The two lines on the wire had distinct ids, although both callers used 77.
    EXPECT_NE(peer.wait_for_method("Test.Slow")->id(), peer.wait_for_method("Test.Fast")->id());
}

TEST_F(Requests, ANotificationWithAWaitingRequestsIdGoesToTheCloud) {
    // `hold()` keeps the reply back until `release_held()`, so the request stays waiting while the
    // notification below is sent.
    peer.on("Test.Held", {Reply::success(json{{"reply", true}}).hold()});
    auto [sender, receiver] = async::oneshot::channel<NymeaReply>();
    client->submit(PeriodicData{RpcRequest{std::nullopt, "Test.Held", std::nullopt}, std::move(sender)});
    auto held = peer.wait_for_method("Test.Held");
    ASSERT_TRUE(held);
    // The notification must not be sent before the peer really holds the reply; otherwise the
    // request might not be waiting yet.
    ASSERT_TRUE(vandrel::testing::eventually([&] { return peer.held_count() == 1; }));

    // The notification reuses the id of the waiting request. It must still be forwarded as an
    // event and must not be taken as that request's reply.
    peer.set_next_notification_id(*held->id());
    peer.notify("Integrations.EventTriggered", json{{"eventTypeId", "x"}});
    auto event = client->next_forwarded();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->kind(), common::OutboundMessage::Kind::Event);

    peer.release_held();
    auto reply = client->run(receiver.receive());
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->params, (json{{"reply", true}}));
    // The reply that arrives after the release is the held one, with `notification` empty.
    EXPECT_FALSE(reply->notification);
}

TEST_F(Requests, NotificationsReachTheCloudInStreamOrder) {
    std::vector<json> messages;
    // Notifications get ids 1000 to 1299. The peer sends them together, so many of them arrive in
    // one read.
    for (int i = 0; i < 300; ++i) {
        messages.push_back(
            testing::notification_message(1000 + i, "Integrations.EventTriggered", json{{"n", i}}));
    }
    peer.send_together(messages);
    // Each forwarded event must carry the next id in stream order; for example, i = 5 expects "id:
    // NymeaId(1005)".
    for (int i = 0; i < 300; ++i) {
        auto event = client->next_forwarded();
        ASSERT_TRUE(event) << i;
        ASSERT_THAT(common::outbound_debug(*event),
                    HasSubstr("id: NymeaId(" + std::to_string(1000 + i) + ")"));
    }
}

TEST_F(Requests, StateChangesFeedTheAveragerAndThingChangesWakeTheLoop) {
    const std::string thing = "8a1e1f4e-2b7c-4d3a-9f1e-0c6b5a4d3e21";
    const std::string state = "1b0c2d3e-4f5a-4b6c-8d7e-9f0a1b2c3d4e";
    // The three values 1000, 2000 and 3000 average to 2000.0. The loop polls because the
    // notifications are handled on other threads.
    for (int value : {1000, 2000, 3000}) {
        peer.notify("Integrations.StateChanged",
                    json{{"thingId", thing}, {"stateTypeId", state}, {"value", value}});
    }
    ASSERT_TRUE(vandrel::testing::eventually([&] {
        auto mean = client->run(client->averager->get_average(uuid(thing), uuid(state)));
        return mean && *mean == 2000.0;
    }));
    // A ThingAdded notification is only logged and wakes `thing_change_notify`; nothing is
    // forwarded to the cloud.
    peer.notify("Integrations.ThingAdded", json::object());
    EXPECT_TRUE(log->wait_for(log::Level::Info, "Received Some(\"Integrations.ThingAdded\") notification"));
    client->run(client->thing_change_notify.notified());
    EXPECT_FALSE(client->forwarded->try_receive());
}

TEST_F(Requests, ARawCloudCommandIsAnsweredWithNymeadsReply) {
    peer.on("Integrations.GetThings", {Reply::success(json{{"things", json::array()}})});
    peer.on("Test.Unauthorized", {Reply::unauthorized("who are you")});
    // Object params reach nymead unchanged, and the answer carries the command's id 42.
    client->submit(raw_command(42, "Integrations.GetThings", json{{"thingId", "x"}}));
    auto answer = next_answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->id, common::NymeaId{42});
    EXPECT_EQ(answer->value, (json{{"things", json::array()}}));
    EXPECT_EQ(peer.wait_for_method("Integrations.GetThings")->params(), (json{{"thingId", "x"}}));

    // Params that are not an object pass unchanged.
    client->submit(raw_command(43, "Test.Unauthorized", json::array({1, 2})));
    auto refused = next_answer();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->id, common::NymeaId{43});
    // An unauthorized reply becomes an error: "Unauthorized access: " followed by the peer's text.
    EXPECT_EQ(refused->error, "Unauthorized access: who are you");
    EXPECT_EQ(peer.wait_for_method("Test.Unauthorized")->params(), json::array({1, 2}));
}

TEST_F(Requests, InvokeCommandBecomesExecuteAction) {
    // The two scripted replies are used in order: the first answers command 42, and the second,
    // which has no thingError field, answers command 43.
    peer.on("Integrations.ExecuteAction",
            {Reply::success(json{{"displayMessage", "Busy"}, {"thingError", "ThingErrorThingInUse"}}),
             Reply::success(json{{"displayMessage", nullptr}})});
    common::CommandInvocation invocation{
        uuid("8a1e1f4e-2b7c-4d3a-9f1e-0c6b5a4d3e21"),
        uuid("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"),
        {common::CommandArgument{uuid("11111111-2222-4333-8444-555555555555"),
                                 common::Quantity{common::Power{21.5, {}}}}}};
    client->submit(Skarnold{common::NymeaId{42}, common::CloudCommand{invocation}});
    auto message = client->next_forwarded();
    ASSERT_TRUE(message);
    const auto& response = std::get<common::OutboundMessage::Response>(message->value);
    EXPECT_EQ(response.id, common::NymeaId{42});
    const auto& payload = std::get<common::InvokeCommandResponse>(response.payload.value);
    EXPECT_EQ(payload.display_message, "Busy");
    EXPECT_EQ(payload.error, "ThingErrorThingInUse");
    EXPECT_EQ(
        peer.wait_for_method("Integrations.ExecuteAction")->params(),
        (json{{"actionTypeId", "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"},
              {"params", {{{"paramTypeId", "11111111-2222-4333-8444-555555555555"}, {"value", "21.5"}}}},
              {"thingId", "8a1e1f4e-2b7c-4d3a-9f1e-0c6b5a4d3e21"}}));
    // The first reply has a thingError, but it is passed on as the payload's error and not logged
    // as a failure.
    EXPECT_FALSE(log->has(log::Level::Error, "Error handling skarnold command"));

    client->submit(Skarnold{common::NymeaId{43}, common::CloudCommand{invocation}});
    auto failed = next_answer();
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->id, common::NymeaId{43});
    // The missing thingError field makes the reply fail to parse, and that parse error becomes the
    // answer's error text.
    EXPECT_EQ(failed->error,
              "Error sending InvokeCommand to nymea: vandrel-json JSON Error: missing field `thingError`");
    const auto records =
        log->matching(log::Level::Error, "Error handling skarnold command: Error sending InvokeCommand");
    // Exactly one error record is expected, with a single field holding the command's id 43.
    ASSERT_EQ(records.size(), 1u);
    ASSERT_EQ(records[0].fields.size(), 1u);
    EXPECT_EQ(records[0].fields[0].name, "nymea.request_id");
    EXPECT_EQ(records[0].fields[0].value, "43");
}

TEST_F(Requests, AFailedSettingsUpdateIsAnsweredWithTheReplyItGot) {
    peer.on("Integrations.SetThingSettings", {Reply::failure("no such thing")});
    // An empty settings list still goes on the wire as "settings": [].
    client->submit(Skarnold{common::NymeaId{42}, common::CloudCommand{common::SettingsPatch{
                                                     uuid("8a1e1f4e-2b7c-4d3a-9f1e-0c6b5a4d3e21"), {}}}});
    auto answer = next_answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->id, common::NymeaId{42});
    // The reply carries the command's id, not the id it had on the wire.
    EXPECT_EQ(answer->error,
              "Error sending UpdateSettings command to nymea: Response Error: NymeaResponse { id: 42, "
              "status: Some(Error), notification: None, params: None, error: Some(\"no such thing\") }");
    EXPECT_EQ(peer.wait_for_method("Integrations.SetThingSettings")->params(),
              (json{{"settings", json::array()}, {"thingId", "8a1e1f4e-2b7c-4d3a-9f1e-0c6b5a4d3e21"}}));
}

TEST_F(Requests, AConfigurationNoticeIsOnlyLogged) {
    // A configuration change from the cloud is only logged: neither the configs channel nor the
    // forwarded channel gets anything.
    client->submit(CloudConfigurationChanged{CloudConfiguration{true, false, true}});
    EXPECT_TRUE(log->wait_for(log::Level::Info,
                              "Received CloudConfigurationChanged notification: cloud_enabled=true, "
                              "energy_monitoring_enabled=false, research_data_enabled=true"));
    EXPECT_FALSE(client->configs->try_receive());
    EXPECT_FALSE(client->forwarded->try_receive());
}

TEST_F(Requests, ARequesterThatStoppedWaitingCostsOneErrorLine) {
    // The receiver goes out of scope at the end of the block, before the 100 ms delayed reply
    // arrives, so passing the reply to it fails.
    peer.on("Test.Answer", {Reply::success().delayed(std::chrono::milliseconds(100))});
    {
        auto [sender, receiver] = async::oneshot::channel<NymeaReply>();
        client->submit(
            PeriodicData{RpcRequest{std::nullopt, "Test.Answer", std::nullopt}, std::move(sender)});
    }
    EXPECT_TRUE(log->wait_for(
        log::Level::Error,
        "Error sending periodic data response from nymea to periodic data: Nymea(NymeaResponse {"));
    // Counting every error line that contains "periodic data" checks that the failed hand-over is
    // logged once and not repeated.
    EXPECT_EQ(log->count(log::Level::Error, "periodic data"), 1u);
}

// Uses a 300 ms reply time-out so that replies delayed beyond it time out quickly.
struct ShortTimeout : Requests {
    static ClientOptions options() {
        ClientOptions o;
        o.reply_timeout = std::chrono::milliseconds(300);
        return o;
    }
    ShortTimeout() : Requests(options()) {}
};

TEST_F(ShortTimeout, ATimedOutCommandIsAnsweredAndItsLateReplyKeepsTheCloudsId) {
    // The 700 ms delay is past the 300 ms time-out. The command first gets a time-out answer, then
    // the late reply, and both carry the cloud's id 4242.
    peer.on("Test.Late", {Reply::success(json{{"late", true}}).delayed(std::chrono::milliseconds(700))});
    client->submit(raw_command(4242, "Test.Late"));
    auto timeout = next_answer();
    ASSERT_TRUE(timeout);
    EXPECT_EQ(timeout->id, common::NymeaId{4242});
    EXPECT_EQ(timeout->error, "Error sending Nymea RPC request: Writing/Reading with Nyeam Timeout");
    EXPECT_TRUE(
        log->has(log::Level::Error, "Timeout while waiting for response for request: FullRpcRequest {"));

    auto late = next_answer();
    ASSERT_TRUE(late);
    EXPECT_EQ(late->id, common::NymeaId{4242});
    EXPECT_EQ(late->value, (json{{"late", true}}));
}

TEST_F(ShortTimeout, ARequestStuckBehindTheHandshakeIsNeverWrittenAfterItsTimeout) {
    // On the next connection the subscription and the configuration are never answered: both time out without
    // failing the handshake, so the gate of that same connection opens after the request below has timed out.
    peer.clear_script();
    peer.on("JSONRPC.SetNotificationStatus", {Reply::never()});
    peer.on("Hems.GetCloudConfiguration", {Reply::never()});
    peer.close_connections();
    // Waits until the reconnected client has sent its subscription request, so the request below
    // is queued behind that connection's handshake.
    ASSERT_TRUE(peer.wait_for_method("JSONRPC.SetNotificationStatus", 1));
    peer.on("Test.Queued", {Reply::success()});
    auto queued = client->periodic(RpcRequest{std::nullopt, "Test.Queued", std::nullopt});
    // The periodic request gives no reply once its time-out passes while it is still waiting
    // behind the gate.
    EXPECT_FALSE(queued);
    EXPECT_TRUE(log->has(log::Level::Error,
                         "Error sending periodic data request to nymea: Writing/Reading with "
                         "Nyeam Timeout"));

    // Two successful handshakes are expected: the first connection and the reconnect, whose
    // handshake completes after both of its requests time out.
    ASSERT_TRUE(vandrel::testing::eventually(
        [&] { return log->count(log::Level::Info, "Initial handshake was successful") == 2; }));
    peer.on("Test.After", {Reply::success()});
    ASSERT_TRUE(client->periodic(RpcRequest{std::nullopt, "Test.After", std::nullopt}));
    // `Test.Queued` never reaches the peer within 100 ms even though the gate is now open. A
    // connection count of 2 shows that there was no further reconnect.
    EXPECT_FALSE(peer.wait_for_method("Test.Queued", 0, std::chrono::milliseconds(100)));
    EXPECT_EQ(peer.connection_count(), 2u);
}

}  // namespace
}  // namespace client_requests_test
}  // namespace vandrel::nymea
