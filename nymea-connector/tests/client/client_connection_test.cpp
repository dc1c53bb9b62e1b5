// The connection manager and the handshake against the nymead test peer over loopback TCP.

#include "client/connection.hpp"
#include "client_harness.hpp"
#include "log_capture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <thread>

namespace vandrel::nymea {
namespace client_connection_test {
namespace {

using nlohmann::json;
using test::ClientRun;
using ::testing::HasSubstr;
using testing::NymeadPeer;
using testing::Reply;
using ::testing::StartsWith;
using vandrel::testing::LogCapture;

// Each test gets a started peer that answers the cloud configuration request. The ClientRun
// objects are test-body locals, so they are destroyed before the peer is stopped here.
struct Connection : ::testing::Test {
    Connection() {
        peer.start();
        test::answer_cloud_configuration(peer);
    }
    ~Connection() override { peer.stop(); }

    // The method of every request the peer received on one connection, in the order received.
    // Connections are numbered from 1, as the retry test reads them.
    std::vector<std::string> methods_of(std::size_t connection) const {
        std::vector<std::string> methods;
        for (const auto& request : peer.requests()) {
            if (request.connection == connection) {
                methods.push_back(request.method());
            }
        }
        return methods;
    }

    LogCapture log;
    NymeadPeer peer;
};

TEST_F(Connection, HandshakeGreetsSubscribesFetchesAndStores) {
    // The Hello reply arrives in small pieces.
    peer.on("JSONRPC.Hello", {Reply::success(testing::HelloConfig{}.to_params()).split({7})});
    ClientRun client(peer.port());
    auto config = client.next_config();
    ASSERT_TRUE(config);
    // The configuration the fixture's answer yields; next_config returning it shows that the whole
    // handshake ran.
    EXPECT_EQ(*config, (CloudConfiguration{true, true, false}));
    // Polled, since the UUID may be stored only after the configuration has already reached the
    // channel.
    ASSERT_TRUE(vandrel::testing::eventually([&] { return client.server_uuid().has_value(); }));
    EXPECT_EQ(vandrel::json::uuid_to_string(*client.server_uuid()), "3c1d2a56-7b0e-4f5a-9d31-8f2b6c4e9a10");

    const auto requests = peer.requests();
    ASSERT_GE(requests.size(), 3u);
    // Compared byte for byte: the id comes first and the Hello carries only the locale.
    EXPECT_EQ(requests[0].raw, "{\"id\":" + std::to_string(*requests[0].id()) +
                                   ",\"method\":\"JSONRPC.Hello\",\"params\":{\"locale\":\"de_DE\"}}");
    EXPECT_EQ(requests[1].method(), "JSONRPC.SetNotificationStatus");
    EXPECT_EQ(requests[1].params(), (json{{"namespaces", {"Hems", "Integrations"}}}));
    // With no params, the request carries no params member at all, not even null or an empty
    // object.
    EXPECT_EQ(requests[2].raw,
              "{\"id\":" + std::to_string(*requests[2].id()) + ",\"method\":\"Hems.GetCloudConfiguration\"}");
    // Ids rise in the order the requests were sent.
    EXPECT_LT(*requests[0].id(), *requests[1].id());
    EXPECT_LT(*requests[1].id(), *requests[2].id());

    EXPECT_TRUE(log->wait_for(log::Level::Info, "Initial handshake was successful"));
    EXPECT_TRUE(
        log->has(log::Level::Info,
                 "Notification subscription enabled. Active namespaces: [\"Hems\", \"Integrations\"]"));
    EXPECT_TRUE(log->has(log::Level::Info, "Nymea server UUID stored: 3c1d2a56-7b0e-4f5a-9d31-8f2b6c4e9a10"));
    // index_of gives each record's position in the log, so this fixes the order in which the two
    // records were written.
    EXPECT_LT(log->index_of("Nymea Client was created."), log->index_of("created new nymea connection to"));

    // The gate is open: an ordinary request goes through.
    peer.on("Integrations.GetThings", {Reply::success(json{{"things", json::array()}})});
    auto reply = client.periodic(RpcRequest{std::nullopt, "Integrations.GetThings", json::object()});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, common::NymeaResponseStatus::Success);
    EXPECT_EQ(reply->params, (json{{"things", json::array()}}));
    // The reply carries the id that the peer saw on the request.
    EXPECT_EQ(reply->id, *peer.wait_for_method("Integrations.GetThings")->id());
}

// One way the Hello can fail. name becomes the test's name, and error_start is the start of the
// logged handshake error.
struct HelloFailure {
    const char* name;
    Reply reply;
    std::string error_start;
};

class HandshakeFailure : public Connection, public ::testing::WithParamInterface<HelloFailure> {};

TEST_P(HandshakeFailure, DropsTheConnectionAndRetriesAfterTheShortestDelay) {
    peer.on("JSONRPC.Hello", {GetParam().reply});
    ClientRun client(peer.port());
    // Three connections show that at least two handshakes failed and the client retried after
    // each.
    ASSERT_TRUE(peer.wait_for_connections(3));
    EXPECT_TRUE(
        log->wait_for(log::Level::Error, "Initial nymea handshake failed: " + GetParam().error_start));
    EXPECT_TRUE(log->wait_for(log::Level::Error, "Error in connection tasks: Nymea Connection tasks failed"));
    // Only the Hello is ever sent, nothing reaches the cloud link and no UUID is stored.
    for (std::size_t connection = 1; connection <= 2; ++connection) {
        // Only the first two connections are checked; the third may still be in its handshake.
        EXPECT_THAT(methods_of(connection), ::testing::ElementsAre("JSONRPC.Hello"));
    }
    EXPECT_FALSE(client.configs->try_receive());
    EXPECT_FALSE(client.server_uuid());
    // Every connect resets the back-off, so each wait is the first step from 1 s.
    ASSERT_TRUE(vandrel::testing::eventually([&] { return client.delays().size() >= 2; }));
    // Every recorded delay is the same 2 s, however many failures came before it.
    for (const auto& delay : client.delays()) {
        EXPECT_EQ(delay, common::BackoffDuration::from_secs(2));
    }
}

// The default Hello params with one member replaced, for the cases that need a malformed value.
json hello_with(const char* key, json value) {
    auto params = testing::HelloConfig{}.to_params();
    params[key] = std::move(value);
    return params;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HandshakeFailure,
    ::testing::Values(
        HelloFailure{"ErrorStatus", Reply::failure("nope"), "Response(NymeaResponse { id: "},
        HelloFailure{"Unauthorized", Reply::unauthorized("who"), "Response(NymeaResponse { id: "},
        HelloFailure{"NoParams", Reply::success_without_params(), "Response(NymeaResponse { id: "},
        HelloFailure{"UuidNotAUuid", Reply::success(hello_with("uuid", "not-a-uuid")),
                     "JsonError(Error(\"UUID parsing failed: "},
        HelloFailure{"MissingServer", Reply::success([] {
                         // Without server the Hello reply can't be read, and the error names the
                         // missing field.
                         auto params = testing::HelloConfig{}.to_params();
                         params.erase("server");
                         return params;
                     }()),
                     "JsonError(Error(\"missing field `server`\""}),
    [](const auto& info) { return info.param.name; });

TEST_F(Connection, SetupAndAuthenticationFlagsAreLoggedButDoNotStopTheHandshake) {
    testing::HelloConfig hello;
    hello.initial_setup_required = true;
    hello.authentication_required = true;
    peer.set_hello(hello);
    ClientRun client(peer.port());
    ASSERT_TRUE(client.next_config());
    const auto setup = log->index_of("Initial setup required in initial Nymea Handshake. Unimplemented!");
    const auto authentication =
        log->index_of("Authentication required in initial Nymea Handshake. Unimplemented!");
    // A non-negative index shows that the setup record exists, and the authentication record must
    // come after it.
    EXPECT_GE(setup, 0);
    EXPECT_GT(authentication, setup);
}

TEST_F(Connection, RefusedSubscriptionIsLoggedAndTheHandshakeGoesOn) {
    // Only the subscription is refused; the configuration fetch and the UUID still go through.
    peer.on("JSONRPC.SetNotificationStatus", {Reply::unauthorized("no")});
    ClientRun client(peer.port());
    ASSERT_TRUE(client.next_config());
    EXPECT_TRUE(log->wait_for(log::Level::Info, "Initial handshake was successful"));
    EXPECT_TRUE(
        log->has(log::Level::Error, "Failed to enable nymea notifications: Response(NymeaResponse {"));
    EXPECT_TRUE(client.server_uuid());
}

TEST_F(Connection, ASubscriptionNymeadDeclinesIsNotReportedAsEnabled) {
    // The peer accepts the subscription call but reports notifications off, so the client warns
    // with an empty namespace list.
    peer.set_notifications_enabled(false);
    ClientRun client(peer.port());
    ASSERT_TRUE(client.next_config());
    EXPECT_TRUE(log->wait_for(log::Level::Warn,
                              "Notification subscription not enabled by nymead. Active "
                              "namespaces: []"));
    EXPECT_FALSE(log->has(log::Level::Info, "Notification subscription enabled"));
}

TEST_F(Connection, UnreadableCloudConfigurationIsLoggedAndNotSent) {
    // Clears the fixture's answer so that the configuration reply can lack cloudConfiguration.
    peer.clear_script();
    peer.on("Hems.GetCloudConfiguration", {Reply::success(json{{"other", 1}})});
    ClientRun client(peer.port());
    EXPECT_TRUE(log->wait_for(log::Level::Info, "Initial handshake was successful"));
    EXPECT_TRUE(log->has(log::Level::Warn,
                         "Failed to re-fetch cloud config on (re)connect: vandrel-json JSON "
                         "Error: missing field `cloudConfiguration`"));
    // A configuration that can't be read is never put into the channel, yet the UUID is still
    // stored.
    EXPECT_FALSE(client.configs->try_receive());
    EXPECT_TRUE(client.server_uuid());
}

TEST_F(Connection, EveryReconnectHandshakesAgainAndStoresTheNewUuid) {
    ClientRun client(peer.port());
    ASSERT_TRUE(client.next_config());
    testing::HelloConfig other;
    other.uuid = "0f0e0d0c-0b0a-4908-8706-050403020100";
    // The new Hello is set before the connections are closed, so the reconnect's handshake gets
    // the new UUID.
    peer.set_hello(other);
    peer.close_connections();
    EXPECT_TRUE(log->wait_for(log::Level::Info, "Stream closed by the server. Stopping reader task."));
    auto again = client.next_config();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, (CloudConfiguration{true, true, false}));
    ASSERT_TRUE(vandrel::testing::eventually([&] {
        auto uuid = client.server_uuid();
        return uuid && vandrel::json::uuid_to_string(*uuid) == "0f0e0d0c-0b0a-4908-8706-050403020100";
    }));
    // A stream closed by the server counts as a failed connection, and the first retry waits the
    // shortest delay.
    EXPECT_TRUE(log->has(log::Level::Error, "Error in nymea connection tasks: tcp client failed"));
    EXPECT_EQ(client.delays().at(0), common::BackoffDuration::from_secs(2));
}

TEST_F(Connection, RefusedConnectionsBackOffFurtherUntilNymeadListens) {
    peer.refuse();
    ClientRun client(peer.port());
    ASSERT_TRUE(vandrel::testing::eventually([&] { return client.delays().size() >= 7; }));
    // Each delay doubles from 2 s: 2, 4, 8, 16 and 32, and 64 is held at 60, which then repeats.
    const std::vector<std::uint64_t> expected{2, 4, 8, 16, 32, 60, 60};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(client.delays()[i], common::BackoffDuration::from_secs(expected[i])) << i;
    }
    EXPECT_TRUE(log->has(log::Level::Error, "Error in connection tasks: Connection refused"));
    // Attempts are numbered from 1; the seventh is the first wait after the 60 s cap was reached.
    EXPECT_TRUE(log->has(log::Level::Warn, "Next connection attempt (number 1) in 2 seconds..."));
    EXPECT_TRUE(log->has(log::Level::Warn, "Next connection attempt (number 7) in 60 seconds..."));

    // Once the peer accepts again, a full handshake follows and delivers a configuration.
    ASSERT_TRUE(peer.accept_again());
    EXPECT_TRUE(client.next_config());
}

TEST_F(Connection, ARequestMadeWithoutConnectionFailsAndIsNeverWrittenLater) {
    peer.refuse();
    ClientRun client(peer.port());
    ASSERT_TRUE(vandrel::testing::eventually([&] { return !client.delays().empty(); }));
    peer.on("Test.Early", {Reply::success()});
    // The request fails at once, with no wait for a connection to come.
    EXPECT_FALSE(client.periodic(RpcRequest{std::nullopt, "Test.Early", std::nullopt}));
    EXPECT_TRUE(log->has(log::Level::Error,
                         "Error sending periodic data request to nymea: Request failed: nymea disconnected"));

    ASSERT_TRUE(peer.accept_again());
    // Waiting for the configuration ensures the handshake is done before Test.Later is sent.
    ASSERT_TRUE(client.next_config());
    peer.on("Test.Later", {Reply::success()});
    ASSERT_TRUE(client.periodic(RpcRequest{std::nullopt, "Test.Later", std::nullopt}));
    // 100 ms with no Test.Early on any connection shows that the failed request was not queued and
    // replayed.
    EXPECT_FALSE(peer.wait_for_method("Test.Early", 0, std::chrono::milliseconds(100)));
}

// A long outage must not fill the write queues with the lines of failed requests: each
// request keeps failing at once, and the first one after the reconnect is answered.
TEST_F(Connection, RequestsDuringALongOutageKeepFailingPromptly) {
    peer.refuse();
    ClientRun client(peer.port());
    ASSERT_TRUE(vandrel::testing::eventually([&] { return !client.delays().empty(); }));
    // Each of the 150 requests must fail on its own; none may wait for the reconnect.
    for (int i = 0; i < 150; ++i) {
        ASSERT_FALSE(client.periodic(RpcRequest{std::nullopt, "Test.Outage", std::nullopt})) << i;
    }
    ASSERT_TRUE(peer.accept_again());
    ASSERT_TRUE(client.next_config());
    peer.on("Test.After", {Reply::success()});
    EXPECT_TRUE(client.periodic(RpcRequest{std::nullopt, "Test.After", std::nullopt}));
    // None of the outage's requests reaches the peer after the reconnect.
    EXPECT_FALSE(peer.wait_for_method("Test.Outage", 0, std::chrono::milliseconds(100)));
}

// A shutdown that interrupts a line half-way is a cancellation, not a write failure.
TEST_F(Connection, AWriteCutShortByShutdownLogsNoWriteError) {
    ClientRun client(peer.port());
    ASSERT_TRUE(client.next_config());
    // The peer stops reading, so the socket buffers fill and the large write blocks part-way.
    peer.stall(true);
    // Far more than the socket buffers hold, so the write is still running when the token is cancelled.
    nlohmann::json params{{"pad", std::string(16 * 1024 * 1024, 'p')}};
    auto [sender, receiver] = async::oneshot::channel<NymeaReply>();
    client.submit(PeriodicData{RpcRequest{std::nullopt, "Test.Huge", std::move(params)}, std::move(sender)});
    // This record shows that the request reached the writer; the long timeout covers the 16 MiB
    // payload.
    ASSERT_TRUE(log->wait_for(log::Level::Info, "Sending request to nymea with priority false",
                              std::chrono::seconds(20)));
    // The pause lets the write start and stall on the full buffers before stop cancels it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(client.stop());
    // The writer runs detached and may end after the client task; a write error would come before this
    // record.
    EXPECT_TRUE(log->wait_for(log::Level::Info, "Stopping nymea writer task.", std::chrono::seconds(20)));
    EXPECT_FALSE(log->has(log::Level::Error, "Error writing to the stream"));
    // Lets the peer drain its connection again before the fixture stops it.
    peer.stall(false);
}

TEST_F(Connection, AWaitingRequestEndsAsDisconnectedWhenTheConnectionDrops) {
    // The peer never answers, so the request is still waiting when the connection drops.
    peer.on("Test.Never", {Reply::never()});
    ClientRun client(peer.port());
    ASSERT_TRUE(client.next_config());
    auto [sender, receiver] = async::oneshot::channel<NymeaReply>();
    client.submit(PeriodicData{RpcRequest{std::nullopt, "Test.Never", std::nullopt}, std::move(sender)});
    ASSERT_TRUE(peer.wait_for_method("Test.Never"));
    peer.close_connections();
    // No reply: the reply sender is dropped without a value once the connection is gone.
    EXPECT_FALSE(client.run(receiver.receive()));
    // The request sees the connection's token or its dropped entry, whichever comes first.
    EXPECT_TRUE(
        log->has(log::Level::Warn,
                 "Nymea disconnected while waiting for response to request FullRpcRequest") ||
        log->has(log::Level::Warn, "Nymea sender dropped (TCP disconnect) for request: FullRpcRequest"));
    EXPECT_TRUE(log->wait_for(log::Level::Error,
                              "Error sending periodic data request to nymea: Request failed: nymea "
                              "disconnected"));
}

// A 4096-byte bound makes the message after the first one too long. The stream holds a complete
// event, then the start of a message of over 10000 bytes that never ends.
TEST_F(Connection, AMessageBeyondTheBoundDropsTheConnection) {
    ClientOptions options;
    options.max_message_bytes = 4096;
    ClientRun client(peer.port(), options);
    ASSERT_TRUE(client.next_config());
    peer.send_raw(R"({"id":900,"notification":"Integrations.EventTriggered","params":{}})"
                  "{\"id\":901,\"params\":\"" +
                  std::string(10000, 'a'));
    // The event before the long message is still read and forwarded.
    auto before = client.next_forwarded();
    ASSERT_TRUE(before);
    EXPECT_EQ(before->kind(), common::OutboundMessage::Kind::Event);
    EXPECT_TRUE(log->wait_for(log::Level::Error, "nymea sent a message of more than 4096 bytes"));
    // A new configuration and a second connection show that the dropped connection was replaced by
    // a new handshake.
    EXPECT_TRUE(client.next_config());
    EXPECT_GE(peer.connection_count(), 2u);
}

TEST_F(Connection, AfterALargeMessageTheFreedHeapIsGivenBackWhenNymeadSendsAgain) {
    ClientOptions options;
    auto given_back = std::make_shared<std::atomic<int>>(0);
    // The hook only counts its calls, so the test can see when the client invokes it.
    options.give_back_memory = [given_back] { ++*given_back; };
    ClientRun client(peer.port(), options);
    ASSERT_TRUE(client.next_config());
    const auto event = [](int id, const std::string& params) {
        return R"({"id":)" + std::to_string(id) +
               R"(,"notification":"Integrations.EventTriggered","params":)" + params + "}";
    };
    peer.send_raw(event(900, "{}"));
    ASSERT_TRUE(client.next_forwarded());
    // An event of over 2 MiB (2097152 bytes of 'a' plus two quotes), which leaves freed heap
    // behind once it is read.
    peer.send_raw(event(901, '"' + std::string(2 * 1024 * 1024, 'a') + '"'));
    ASSERT_TRUE(client.next_forwarded());
    // Not yet given back while the large message is being handled.
    EXPECT_EQ(given_back->load(), 0);
    peer.send_raw(event(902, "{}"));
    ASSERT_TRUE(client.next_forwarded());
    // The next message after the large one triggers exactly one give-back.
    EXPECT_EQ(given_back->load(), 1);
    peer.send_raw(event(903, "{}"));
    ASSERT_TRUE(client.next_forwarded());
    // A further small message gives nothing back again; only a message after a large one does.
    EXPECT_EQ(given_back->load(), 1);
}

TEST_F(Connection, ShutdownEndsTheClientAfterTheFetchLoop) {
    ClientRun client(peer.port());
    ASSERT_TRUE(client.next_config());
    ASSERT_TRUE(client.stop());
    const auto loop_end = log->index_of("Cancellation token is cancelled, exiting nymea fetch loop.");
    const auto exiting = log->index_of("Nymea Client is exiting.");
    // Both records must exist, and the client reports its exit only after the fetch loop has
    // ended.
    EXPECT_GE(loop_end, 0);
    EXPECT_GT(exiting, loop_end);
    EXPECT_TRUE(log->wait_for(log::Level::Info,
                              "Nymea Connection tasks stopped. Checking global cancellation status.",
                              std::chrono::seconds(10)));
    // Stopping the client is not a global cancellation, so that branch is never logged.
    EXPECT_FALSE(log->has(log::Level::Info, "Global cancellation detected"));
}

}  // namespace
}  // namespace client_connection_test
}  // namespace vandrel::nymea

namespace vandrel::nymea {
namespace client_connection_test {
namespace {

// A loopback connect to a port nobody listens on can land on itself when the kernel picks
// that port as the source; binding the source by hand makes it happen every time.
TEST(SelfConnection, IsRecognisedSoItCountsAsRefused) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    socket.open(boost::asio::ip::tcp::v4());
    // Port 0 lets the system pick a free port, which local_endpoint then reports.
    socket.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
    auto self = socket.local_endpoint();
    boost::system::error_code error;
    // On loopback a connect to the socket's own endpoint succeeds, so error stays clear.
    socket.connect(self, error);
    ASSERT_FALSE(error) << error.message();
    EXPECT_TRUE(is_self_connected(socket));

    // An ordinary connection for contrast: the acceptor's port differs from the client's own.
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    boost::asio::ip::tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    EXPECT_FALSE(is_self_connected(client));
    boost::asio::ip::tcp::socket unconnected(io);
    // A socket that was never connected is not counted as self-connected.
    EXPECT_FALSE(is_self_connected(unconnected));
}

}  // namespace
}  // namespace client_connection_test
}  // namespace vandrel::nymea
