// The peer's byte-level and connection-level behaviour: raw and chunked writes, several
// messages in one write, clean close, reset, stall, refusing and accepting again, and a
// clean stop with work still pending.

#include "peer_client.hpp"

#include <gtest/gtest.h>

namespace vandrel::testing {
namespace peer_connection_test {
namespace {

using nlohmann::json;
namespace asio_error = boost::asio::error;

json state_changed(int value) {
    return notification_message(value, "Integrations.StateChanged", json{{"value", value}});
}

// The bytes hold a closing brace and a newline, yet read_raw takes them by count alone and never
// parses them, so they must come back exactly.
TEST_F(PeerFixture, RawBytesArriveUnchangedAndGarbageIsNotJson) {
    const std::string bytes = "\x01not json}\n";
    peer.send_raw(bytes);
    EXPECT_EQ(client.read_raw(bytes.size()), bytes);
    // The first next() returns the object and drops only its bytes from the buffer; the second
    // meets the trailing text, which fails with an error other than end of input, so it gives none
    // and leaves parse_error() set.
    peer.send_raw("{\"id\":1,\"notification\":\"X\"} trailing garbage");
    EXPECT_TRUE(client.next());
    EXPECT_FALSE(client.next());
    ASSERT_TRUE(client.parse_error());
}

TEST_F(PeerFixture, HugeValueArrivesIntact) {
    // Larger than the 4 MiB one read of the daemon takes in, so it must be put together.
    std::string big(5 * 1024 * 1024, 'x');
    peer.notify("Integrations.ThingChanged", json{{"blob", big}});
    // The client reads at most 64 KiB per call, so 5 MiB takes at least 80 reads, and reads() must
    // exceed one; read_value parses again only after a chunk holding a closing bracket, so the run
    // of 'x' bytes is not parsed over and over.
    auto m = client.next(std::chrono::seconds(20));
    ASSERT_TRUE(m);
    EXPECT_EQ((*m)["params"]["blob"].get_ref<const std::string&>().size(), big.size());
    EXPECT_GT(client.reads(), 1u);
}

TEST_F(PeerFixture, ChunkedMessagesArriveIntact) {
    struct Case {
        std::vector<std::size_t> sizes;
    } cases[] = {{{1}}, {{1, 2, 3}}, {{7, 500}}, {{10000}}};
    int n = 0;
    for (const auto& c : cases) {
        json message = state_changed(++n);
        // Each case hands send_chunked its own list of sizes, from a single 1 up to one 10000;
        // however it is cut, next() must put back one value equal to the message.
        peer.send_chunked(wire_text(message), c.sizes, 1ms);
        auto got = client.next();
        ASSERT_TRUE(got) << "case " << n;
        EXPECT_EQ(*got, message);
    }
}

TEST_F(PeerFixture, SplitReplyArrivesIntactAfterEarlierMessages) {
    // The name holds an escaped quote and a non-ASCII letter, and the pieces cut by split({3, 1,
    // 9}) must join back without changing them.
    json params{{"things", json::array({json{{"name", "Wallbox \"garage\" ü"}}})}};
    peer.on("Integrations.GetThings", {Reply::success(params).split({3, 1, 9})});
    peer.notify("Integrations.ThingAdded", json::object());
    auto id = client.send("Integrations.GetThings");
    // next() is used rather than reply(), so the order is checked too: the notification sent first
    // must come before the split reply.
    auto first = client.next();
    auto reply = client.next();
    ASSERT_TRUE(first && reply);
    EXPECT_EQ((*first)["notification"], "Integrations.ThingAdded");
    EXPECT_EQ((*reply)["id"], id);
    EXPECT_EQ((*reply)["params"], params);
}

TEST_F(PeerFixture, SeveralMessagesInOneWriteComeOutInOrder) {
    std::vector<json> batch{state_changed(1), state_changed(2), state_changed(3)};
    // One write may land in one chunk; each next() erases only the value it read, so the second
    // and third come from the buffer without a new read.
    peer.send_together(batch);
    for (const auto& expected : batch) {
        auto got = client.next();
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, expected);
    }
}

TEST(PeerLineFeed, MessagesCanFollowEachOtherWithoutSeparator) {
    PeerOptions options;
    options.line_feed = false;
    NymeadPeer peer(options);
    peer.start();
    PeerClient client;
    ASSERT_FALSE(client.connect(peer.port()));
    ASSERT_TRUE(peer.wait_for_connections(1));
    peer.send_together({state_changed(1), state_changed(2)});
    const std::string one = wire_text(state_changed(1), false);
    const std::string two = wire_text(state_changed(2), false);
    EXPECT_EQ(client.read_raw(one.size() + two.size()), one + two);
}

TEST_F(PeerFixture, CleanCloseEndsTheStreamAndTheClientMayComeBack) {
    peer.close_connections();
    EXPECT_EQ(client.wait_end(), asio_error::eof);
    EXPECT_TRUE(peer.wait_for_open_connections(0));
    // connect() closes the old socket and drops any buffered bytes before connecting again.
    ASSERT_FALSE(client.connect(peer.port()));
    EXPECT_TRUE(peer.wait_for_connections(2));
    EXPECT_EQ(call("JSONRPC.Hello")["status"], "success");
    // This is the second accepted connection, so the Hello must be recorded as coming from
    // connection 2.
    EXPECT_EQ(peer.wait_for_method("JSONRPC.Hello").value_or(ReceivedRequest{}).connection, 2u);
}

TEST_F(PeerFixture, ResetIsSeenAsAReset) {
    peer.reset_connections();
    EXPECT_EQ(client.wait_end(), asio_error::connection_reset);
    EXPECT_TRUE(peer.wait_for_open_connections(0));
}

TEST_F(PeerFixture, ClientLeavingIsNoticed) {
    client.close();
    EXPECT_TRUE(peer.wait_for_open_connections(0));
    // connection_count stays 1 after the client leaves, so it counts connections accepted, not
    // those still open.
    EXPECT_EQ(peer.connection_count(), 1u);
}

TEST_F(PeerFixture, RefusesUntilItAcceptsAgainOnTheSamePort) {
    const auto port = peer.port();
    peer.refuse();
    PeerClient other;
    EXPECT_EQ(other.connect(port), asio_error::connection_refused);
    // The connection made before goes on.
    EXPECT_EQ(call("JSONRPC.Hello")["status"], "success");
    ASSERT_TRUE(peer.accept_again());
    EXPECT_EQ(peer.port(), port);
    EXPECT_FALSE(other.connect(port));
    EXPECT_TRUE(peer.wait_for_connections(2));
    EXPECT_EQ(peer.connection_count(), 2u);
}

TEST_F(PeerFixture, StalledPeerNeitherReadsNorWritesUntilResumed) {
    peer.stall(true);
    auto id = client.send("JSONRPC.Hello");
    peer.notify("Integrations.ThingAdded", json::object());
    // While stalled, neither the notification nor the Hello reply arrives within 50ms, and the
    // request is not even counted.
    EXPECT_FALSE(client.next(50ms));
    EXPECT_EQ(peer.request_count(), 0u);
    peer.stall(false);
    auto notification = client.next();
    auto reply = client.next();
    ASSERT_TRUE(notification && reply);
    EXPECT_EQ((*notification)["notification"], "Integrations.ThingAdded");
    EXPECT_EQ((*reply)["id"], id);
    EXPECT_EQ(peer.request_count(), 1u);
}

TEST(PeerStop, StopsWithClientsAndPendingRepliesAndCanBeDroppedUnstarted) {
    { NymeadPeer never_started; }
    PeerClient client;
    {
        NymeadPeer peer;
        peer.start();
        ASSERT_FALSE(client.connect(peer.port()));
        // One reply is an hour away and one is held; the test expects destroying the stalled peer
        // at the end of this block to end the stream with eof rather than wait for them.
        peer.on("A.Late", {Reply::success().delayed(std::chrono::hours(1))});
        peer.on("A.Held", {Reply::success().hold()});
        client.send("A.Late");
        client.send("A.Held");
        ASSERT_TRUE(peer.wait_for_request(1));
        peer.stall(true);
    }
    EXPECT_EQ(client.wait_end(), asio_error::eof);
}

TEST(PeerStop, StartsAgainOnTheSamePort) {
    NymeadPeer peer;
    peer.start();
    const auto port = peer.port();
    PeerClient client;
    ASSERT_FALSE(client.connect(port));
    ASSERT_TRUE(peer.wait_for_connections(1));
    peer.stop();
    EXPECT_EQ(client.wait_end(), asio_error::eof);
    peer.start();
    EXPECT_EQ(peer.port(), port);
    ASSERT_FALSE(client.connect(port));
    auto reply = client.reply(client.send("JSONRPC.Hello"));
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["status"], "success");
}

}  // namespace
}  // namespace peer_connection_test
}  // namespace vandrel::testing
