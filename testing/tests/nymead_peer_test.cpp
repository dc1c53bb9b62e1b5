// The peer seen from a plain TCP client: the handshake it answers, its scripted
// misbehaviour, what it records and the notifications it pushes.

#include "peer_client.hpp"

#include "json/codec.hpp"
#include "json/tree_codec.hpp"
#include "json/uuid.hpp"
#include "nymea/handshake.hpp"

#include <gtest/gtest.h>

namespace vandrel::testing {
namespace nymead_peer_test {
namespace {

using nlohmann::json;
namespace vj = vandrel::json;

// The namespaces sent to SetNotificationStatus, and echoed back only when notifications are
// enabled.
const json kNamespaces = json::array({"Hems", "Integrations"});

// A named hello configuration. The name becomes the test's suffix in INSTANTIATE_TEST_SUITE_P.
struct HelloCase {
    const char* name;
    HelloConfig hello;
};

// A HelloConfig with its other fields left at their defaults.
HelloConfig hello_with(std::string uuid, bool setup, bool auth) {
    HelloConfig h;
    h.uuid = std::move(uuid);
    h.initial_setup_required = setup;
    h.authentication_required = auth;
    return h;
}

class HelloReply : public PeerFixture, public ::testing::WithParamInterface<HelloCase> {};

// The reply is decoded with the daemon's own nymea::Hello codec, so the test fails when the peer's
// JSON and the daemon's parser disagree. The fixture's first call carries id 1.
TEST_P(HelloReply, ReadsAsTheDaemonsHelloRecord) {
    const HelloConfig& config = GetParam().hello;
    peer.set_hello(config);
    json reply = call("JSONRPC.Hello", json{{"locale", "de_DE"}});
    EXPECT_EQ(reply["id"], 1);
    EXPECT_EQ(reply["status"], "success");
    auto hello = vj::from_value<nymea::Hello>(reply["params"]);
    ASSERT_TRUE(hello) << hello.error().to_string();
    // Compared against the parsed uuid, so the urn and upper-case forms are expected to decode to
    // the same value as the plain one.
    EXPECT_EQ(hello->uuid, *vj::parse_uuid(config.uuid));
    EXPECT_EQ(hello->initial_setup_required, config.initial_setup_required);
    EXPECT_EQ(hello->authentication_required, config.authentication_required);
    EXPECT_EQ(hello->protocol_version, config.protocol_version);
    EXPECT_EQ(hello->server, config.server);
}

// Covers the defaults, both flags set, and a uuid written as an upper-case urn.
INSTANTIATE_TEST_SUITE_P(
    Configs, HelloReply,
    ::testing::Values(HelloCase{"defaults", HelloConfig{}},
                      HelloCase{"setup_and_auth_required",
                                hello_with("0f9c6f41-4a3e-4bb1-9a55-7e0b2f0c1d22", true, true)},
                      HelloCase{"upper_case_urn",
                                hello_with("urn:uuid:0F9C6F41-4A3E-4BB1-9A55-7E0B2F0C1D22", false, true)}),
    [](const auto& info) { return std::string(info.param.name); });

class NotificationStatus : public PeerFixture, public ::testing::WithParamInterface<bool> {};

// With notifications disabled, the reply still succeeds but lists no namespaces.
TEST_P(NotificationStatus, EchoesTheNamespacesOnlyWhenEnabled) {
    peer.set_notifications_enabled(GetParam());
    json reply = call("JSONRPC.SetNotificationStatus", json{{"namespaces", kNamespaces}});
    ASSERT_EQ(reply["status"], "success");
    auto status = vj::from_value<nymea::SetNotificationStatus>(reply["params"]);
    ASSERT_TRUE(status) << status.error().to_string();
    EXPECT_EQ(status->enabled, GetParam());
    const std::vector<std::string> expected =
        GetParam() ? std::vector<std::string>{"Hems", "Integrations"} : std::vector<std::string>{};
    EXPECT_EQ(status->namespaces, expected);
}

INSTANTIATE_TEST_SUITE_P(EnabledOrNot, NotificationStatus, ::testing::Bool());

// A script for JSONRPC.Hello replaces the built-in handshake. The second call gets id 2 and an
// error that names the method.
TEST_F(PeerFixture, ScriptOverridesTheHandshakeAndUnknownMethodsFail) {
    peer.on("JSONRPC.Hello", {Reply::unauthorized("Token missing")});
    json hello = call("JSONRPC.Hello", json{{"locale", "de_DE"}});
    EXPECT_EQ(hello["status"], "unauthorized");
    EXPECT_EQ(hello["error"], "Token missing");
    json unknown = call("Hems.GetNothing");
    EXPECT_EQ(unknown["id"], 2);
    EXPECT_EQ(unknown["status"], "error");
    EXPECT_EQ(unknown["error"], "No such method: Hems.GetNothing");
}

TEST_F(PeerFixture, RecordsEveryRequestRawAndParsed) {
    // Sent as raw lines outside the client's id numbering, so the first request carries id 4 and
    // the second is not JSON at all.
    client.send_line(R"({"id":4,"method":"Hems.GetCloudConfiguration"})");
    client.send_line("this is not JSON");
    // Requests are recorded by arrival index, including ones that fail to parse, whose json stays
    // empty.
    auto first = peer.wait_for_request(0);
    auto second = peer.wait_for_request(1);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->raw, R"({"id":4,"method":"Hems.GetCloudConfiguration"})");
    EXPECT_EQ(first->method(), "Hems.GetCloudConfiguration");
    EXPECT_EQ(first->id(), 4);
    EXPECT_FALSE(first->params());
    // Connections are numbered from 1 in order of opening, and the fixture's client is the first.
    EXPECT_EQ(first->connection, 1u);
    EXPECT_EQ(second->raw, "this is not JSON");
    EXPECT_FALSE(second->json);
    // nymead answers what it cannot parse under id -1.
    client.next();
    auto garbage_reply = client.next();
    ASSERT_TRUE(garbage_reply);
    EXPECT_EQ((*garbage_reply)["id"], -1);
    EXPECT_EQ((*garbage_reply)["status"], "error");
    // Index 2 is never sent, so this checks that the short limit returns empty instead of
    // blocking.
    EXPECT_FALSE(peer.wait_for_request(2, 20ms)) << "a bounded wait for a request that never comes";
    auto by_method = peer.wait_for_method("Hems.GetCloudConfiguration");
    ASSERT_TRUE(by_method);
    EXPECT_EQ(by_method->id(), 4);
}

TEST_F(PeerFixture, ScriptedRepliesFollowTheirOrderAndParamsPattern) {
    // The pattern-matched script answers only calls whose params match, and the plain one takes
    // the rest. The test expects each script's replies in order, with the last one repeating once
    // the list is used up.
    peer.on("Integrations.GetThings", {Reply::failure("busy")}, json{{"thingId", "b"}});
    peer.on("Integrations.GetThings",
            {Reply::failure("first"), Reply::success(json{{"things", json::array()}})});
    EXPECT_EQ(call("Integrations.GetThings")["error"], "first");
    EXPECT_EQ(call("Integrations.GetThings", json{{"thingId", "b"}})["error"], "busy");
    EXPECT_EQ(call("Integrations.GetThings")["params"], json({{"things", json::array()}}));
    EXPECT_EQ(call("Integrations.GetThings")["params"], json({{"things", json::array()}}));
}

TEST_F(PeerFixture, DelayedReplyArrivesAfterALaterOne) {
    // The slow reply is held for 150 ms, so the Hello sent after it is answered first.
    peer.on("A.Slow", {Reply::success(json{{"slow", true}}).delayed(150ms)});
    auto slow = client.send("A.Slow");
    auto fast = client.send("JSONRPC.Hello");
    auto first = client.next();
    auto second = client.next();
    ASSERT_TRUE(first && second);
    EXPECT_EQ((*first)["id"], fast);
    EXPECT_EQ((*second)["id"], slow);
    EXPECT_EQ((*second)["params"]["slow"], true);
}

TEST_F(PeerFixture, WithAnAnswerTimeRequestsAreAnsweredOneAfterTheOther) {
    // Each request takes 100 ms and requests are handled one at a time. The three replies
    // therefore arrive in order, the last no earlier than 300 ms after sending.
    peer.set_answer_time(100ms);
    const auto sent_at = std::chrono::steady_clock::now();
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 3; ++i) {
        ids.push_back(client.send("JSONRPC.Hello"));
    }
    for (auto id : ids) {
        auto reply = client.next();
        ASSERT_TRUE(reply);
        EXPECT_EQ((*reply)["id"], id);
    }
    EXPECT_GE(std::chrono::steady_clock::now() - sent_at, 300ms) << "the third waited for the two before it";
}

TEST_F(PeerFixture, NeverAnsweredRequestLeavesOnlyTheOtherReply) {
    // A.Silent gets no reply at all, so after the Hello answer the next read times out.
    peer.on("A.Silent", {Reply::never()});
    client.send("A.Silent");
    auto answered = client.send("JSONRPC.Hello");
    auto reply = client.next();
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["id"], answered);
    EXPECT_FALSE(client.next(50ms));
    // The timeout is reported through last_error rather than an exception.
    EXPECT_EQ(client.last_error(), boost::asio::error::timed_out);
}

TEST_F(PeerFixture, DuplicateAndForeignIds) {
    // twice sends the same reply two times under the request's id. with_id_offset adds 1000 to the
    // id, and with_id sets it to -1 outright. The four messages arrive in request order.
    peer.on("A.Twice", {Reply::success(json{{"n", 1}}).twice()});
    peer.on("A.Other", {Reply::success().with_id_offset(1000)});
    peer.on("A.Negative", {Reply::failure("Failed to parse JSON data").with_id(-1)});
    auto twice = client.send("A.Twice");
    auto other = client.send("A.Other");
    client.send("A.Negative");
    std::vector<json> ids;
    for (int i = 0; i < 4; ++i) {
        auto m = client.next();
        ASSERT_TRUE(m);
        ids.push_back((*m)["id"]);
    }
    EXPECT_EQ(ids, (std::vector<json>{twice, twice, other + 1000, -1}));
}

TEST_F(PeerFixture, HeldRepliesAreReleasedNewestFirst) {
    // Held replies wait until three are held, then go out newest first.
    peer.on("A.Held", {Reply::success().hold()});
    peer.set_release_held_after(3);
    auto a = client.send("A.Held");
    auto b = client.send("A.Held");
    auto c = client.send("A.Held");
    std::vector<json> ids;
    for (int i = 0; i < 3; ++i) {
        auto m = client.next();
        ASSERT_TRUE(m);
        ids.push_back((*m)["id"]);
    }
    EXPECT_EQ(ids, (std::vector<json>{c, b, a}));

    // By hand: nothing comes until the release.
    peer.set_release_held_after(0);
    auto d = client.send("A.Held");
    auto e = client.send("A.Held");
    // Index 4 is e, the fifth request, so both d and e have reached the peer before the 30 ms of
    // silence is checked.
    ASSERT_TRUE(peer.wait_for_request(4));
    EXPECT_FALSE(client.next(30ms));
    EXPECT_EQ(peer.held_count(), 2u);
    peer.release_held();
    EXPECT_EQ(peer.held_count(), 0u);
    // value_or(json()) keeps a missing reply from throwing, so it fails the comparison instead.
    EXPECT_EQ(client.next().value_or(json())["id"], e);
    EXPECT_EQ(client.next().value_or(json())["id"], d);
}

TEST_F(PeerFixture, NotificationsCountOnTheirOwnAndCanCollideWithRequestIds) {
    // Notification ids run from 1 on their own counter, independent of request ids.
    EXPECT_EQ(peer.notify("Integrations.ThingAdded", json{{"thing", json::object()}}), 1);
    EXPECT_EQ(peer.notify("Integrations.ThingRemoved", json{{"thingId", "x"}}), 2);
    auto first = client.next();
    auto second = client.next();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, json({{"id", 1},
                            {"notification", "Integrations.ThingAdded"},
                            {"params", {{"thing", json::object()}}}}));
    EXPECT_EQ((*second)["id"], 2);

    peer.on("A.Pending", {Reply::never()});
    auto pending = client.send("A.Pending");
    ASSERT_TRUE(peer.wait_for_method("A.Pending"));
    // Points the notification counter at a pending request's id, so a notification and a later
    // reply could share it. The missing status field is what sets the notification apart.
    peer.set_next_notification_id(pending);
    EXPECT_EQ(peer.notify("Hems.PvConfigurationChanged", json::object()), pending);
    auto collided = client.next();
    ASSERT_TRUE(collided);
    EXPECT_EQ((*collided)["id"], pending);
    EXPECT_EQ((*collided)["notification"], "Hems.PvConfigurationChanged");
    EXPECT_FALSE(collided->contains("status"));
}

TEST_F(PeerFixture, NotificationsReachEveryOpenConnection) {
    PeerClient second;
    // connect returns an error code that is false on success.
    ASSERT_FALSE(second.connect(peer.port()));
    // Waits until the peer has accepted both connections, so the notification cannot miss the
    // second one.
    ASSERT_TRUE(peer.wait_for_open_connections(2));
    peer.notify("Integrations.StateChanged", json{{"value", 5}});
    for (PeerClient* c : {&client, &second}) {
        auto m = c->next();
        ASSERT_TRUE(m);
        EXPECT_EQ((*m)["notification"], "Integrations.StateChanged");
    }
    second.send("JSONRPC.Hello");
    auto on_second = peer.wait_for_method("JSONRPC.Hello");
    ASSERT_TRUE(on_second);
    // The second client's connection is number 2.
    EXPECT_EQ(on_second->connection, 2u);
}

TEST_F(PeerFixture, ThrowingHandlerGivesAnErrorReplyAndThePeerGoesOn) {
    // A handler that throws is turned into an error reply prefixed with "Internal error:". The
    // next call shows that the peer still serves the connection.
    peer.set_handler([](const json&) -> std::optional<Reply> { throw std::runtime_error("broken sample"); });
    json reply = call("Integrations.GetThings");
    EXPECT_EQ(reply["status"], "error");
    EXPECT_EQ(reply["error"], "Internal error: broken sample");
    EXPECT_EQ(call("JSONRPC.Hello")["status"], "success");
}

}  // namespace
}  // namespace nymead_peer_test
}  // namespace vandrel::testing
