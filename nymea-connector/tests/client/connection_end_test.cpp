// What happens when a connection to nymead ends at an awkward moment: in the middle of a long write, during
// the handshake, while requests wait for room in a write queue, or between the steps of a request.

#include "async/select.hpp"
#include "async/timer.hpp"
#include "bounded_wait.hpp"
#include "client/connection.hpp"
#include "client/stream_writer.hpp"
#include "client_harness.hpp"
#include "log_capture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <boost/asio/read_until.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/streambuf.hpp>

#include <atomic>
#include <functional>
#include <istream>

namespace vandrel::nymea {
namespace connection_end_test {
namespace {

using nlohmann::json;
using test::ClientRun;
using testing::NymeadPeer;
using testing::Reply;
using vandrel::testing::LogCapture;

using PeriodicResult = async::oneshot::ReceiveResult<NymeaReply>;

struct ConnectionEnd : ::testing::Test {
    ConnectionEnd() {
        peer.start();
        test::answer_cloud_configuration(peer);
    }
    ~ConnectionEnd() override {
        peer.stall(false);
        peer.stop();
    }

    LogCapture log;
    NymeadPeer peer;
};

// Puts a periodic-data request on the request channel (waiting for room there) and gives back what its
// requester will receive.
async::oneshot::Receiver<NymeaReply> request(ClientRun& client, std::string method,
                                             std::optional<json> params = std::nullopt) {
    auto [sender, receiver] = async::oneshot::channel<NymeaReply>();
    NymeaConnectorRequest item{
        PeriodicData{RpcRequest{std::nullopt, std::move(method), std::move(params)}, std::move(sender)}};
    if (!client.run(client.requests->send(std::move(item)))) {
        throw std::runtime_error("request channel closed");
    }
    return std::move(receiver);
}

// What each requester received, or none for one still waiting when the limit passed.
std::vector<std::optional<PeriodicResult>> outcomes(
    ClientRun& client, std::vector<async::oneshot::Receiver<NymeaReply>>& waiting,
    std::chrono::milliseconds limit) {
    auto collect = [](std::vector<async::oneshot::Receiver<NymeaReply>>& receivers,
                      std::chrono::milliseconds within)
        -> boost::asio::awaitable<std::vector<std::optional<PeriodicResult>>> {
        const auto deadline = std::chrono::steady_clock::now() + within;
        std::vector<std::optional<PeriodicResult>> results;
        for (auto& receiver : receivers) {
            auto first =
                co_await async::select(async::oneshot::receive_from(receiver), async::timer_at(deadline));
            if (first.index() == 0) {
                results.emplace_back(std::move(std::get<0>(first)));
            } else {
                results.emplace_back(std::nullopt);
            }
        }
        co_return results;
    };
    return client.run(collect(waiting, limit));
}

std::size_t still_waiting(const std::vector<std::optional<PeriodicResult>>& results) {
    return static_cast<std::size_t>(std::count(results.begin(), results.end(), std::nullopt));
}

// A line much larger than the socket buffers, so that writing it takes many partial writes.
json huge_params(std::size_t bytes) {
    return json{{"pad", std::string(bytes, 'p')}};
}

constexpr std::size_t kHugeLine = 16 * 1024 * 1024;

// How a connection is stopped while its writer is half-way through a long line, and what shows that the stop
// has reached the client.
struct StopCase {
    const char* name;
    std::function<void(ClientRun&, NymeadPeer&)> stop;
    log::Level stop_seen_level;
    const char* stop_seen;
    // What shows that the writer did not go on writing for good.
    std::function<bool(ClientRun&, NymeadPeer&, vandrel::testing::RecordingSink&)> recovered;
};

class StopDuringALongWrite : public ::testing::TestWithParam<StopCase> {};

// nymead reads the line quickly at first, so the writer is between two partial writes as often as inside one;
// after the stop nymead reads nothing more. A stop that only aborted the write pending at that instant was
// lost, and the writer then waited for nymead for good.
TEST_P(StopDuringALongWrite, EndsTheWriterEvenWhenNymeadStopsReading) {
    // Whether a stop falls between two partial writes is a matter of timing, so it is tried at several
    // points of the line.
    for (std::size_t eighths = 1; eighths <= 3; ++eighths) {
        SCOPED_TRACE(eighths);
        LogCapture log;
        NymeadPeer peer;
        peer.start();
        test::answer_cloud_configuration(peer);
        ClientOptions options;
        options.max_message_bytes = 4096;
        ClientRun client(peer.port(), options);
        ASSERT_TRUE(client.next_config(std::chrono::seconds(10)));
        // The stop comes from nymead's side at a known point of the line, however busy the machine is.
        struct ClearTrigger {
            NymeadPeer& peer;
            ~ClearTrigger() {
                peer.when_received(0, {});
                peer.stall(false);
            }
        } clear_trigger{peer};
        const auto before = peer.bytes_received();
        std::atomic<bool> stopped{false};
        peer.when_received(before + eighths * kHugeLine / 8, [&] {
            GetParam().stop(client, peer);
            stopped = true;
        });
        auto huge = request(client, "Test.Huge", huge_params(kHugeLine));

        // Building and writing the first part of the line is slow under the sanitizers on a busy machine;
        // what counts is how soon the stop is seen once it has happened.
        ASSERT_TRUE(vandrel::testing::wait_until([&] { return stopped.load(); }, std::chrono::seconds(180)))
            << peer.bytes_received() - before << " bytes of the line received";
        ASSERT_TRUE(
            log->wait_for(GetParam().stop_seen_level, GetParam().stop_seen, std::chrono::seconds(60)));
        peer.stall(true);
        // The socket buffers hold a few megabytes: far less than the rest of the line.
        EXPECT_LT(peer.bytes_received() - before, kHugeLine) << "the writer went on after the stop";
        EXPECT_TRUE(log->wait_for(log::Level::Info, "Stopping nymea writer task.", std::chrono::seconds(10)));
        EXPECT_TRUE(GetParam().recovered(client, peer, *log));
        EXPECT_FALSE(log->has(log::Level::Error, "Error writing to the stream"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StopDuringALongWrite,
    ::testing::Values(StopCase{"Shutdown", [](ClientRun& client, NymeadPeer&) { client.token.cancel(); },
                               log::Level::Info,
                               "Cancellation token was cancelled. Stopping nymea reader task.",
                               [](ClientRun&, NymeadPeer&, vandrel::testing::RecordingSink& records) {
                                   return records.wait_for(
                                       log::Level::Info,
                                       "Nymea Connection tasks stopped. Checking global cancellation status.",
                                       std::chrono::seconds(10));
                               }},
                      // A message beyond the client's bound makes its reader end the connection.
                      StopCase{"ConnectionLost",
                               [](ClientRun&, NymeadPeer& peer) {
                                   peer.send_raw("{\"id\":1,\"params\":\"" + std::string(8192, 'a'));
                               },
                               log::Level::Error, "nymea sent a message of more than 4096 bytes",
                               [](ClientRun&, NymeadPeer& peer, vandrel::testing::RecordingSink& records) {
                                   return peer.wait_for_connections(2, std::chrono::seconds(10)) &&
                                          records.has(log::Level::Error,
                                                      "Error in nymea connection tasks: tcp client failed");
                               }}),
    [](const auto& info) { return info.param.name; });

// The handshake step during which nymead drops the connection.
class ConnectionLostDuringTheHandshake : public ConnectionEnd,
                                         public ::testing::WithParamInterface<const char*> {};

TEST_P(ConnectionLostDuringTheHandshake, EndsTheHandshakeAtOnceAndReconnects) {
    const std::string method = GetParam();
    // Unanswered once; the next connection gets the usual answer.
    peer.clear_script();
    peer.on(method, {Reply::never()}, std::nullopt, false);
    test::answer_cloud_configuration(peer);
    ClientOptions options;
    // Far beyond the waits below: the loss must be noticed without any request timing out.
    options.reply_timeout = std::chrono::seconds(120);
    ClientRun client(peer.port(), options);
    ASSERT_TRUE(peer.wait_for_method(method));
    peer.close_connections();

    EXPECT_TRUE(log->wait_for(log::Level::Error, "Error in nymea connection tasks: tcp client failed",
                              std::chrono::seconds(10)));
    auto config = client.next_config(std::chrono::seconds(10));
    ASSERT_TRUE(config);
    EXPECT_EQ(peer.connection_count(), 2u);
    EXPECT_FALSE(log->has(log::Level::Error, "Timeout while waiting for response"));
    // Only the second connection's handshake succeeded, and only it sent a cloud configuration.
    ASSERT_TRUE(log->wait_for(log::Level::Info, "Initial handshake was successful"));
    EXPECT_EQ(log->count(log::Level::Info, "Initial handshake was successful"), 1u);
    EXPECT_FALSE(client.configs->try_receive());
}

INSTANTIATE_TEST_SUITE_P(Steps, ConnectionLostDuringTheHandshake,
                         ::testing::Values("JSONRPC.Hello", "JSONRPC.SetNotificationStatus",
                                           "Hems.GetCloudConfiguration"),
                         [](const auto& info) {
                             std::string name = info.param;
                             std::erase(name, '.');
                             return name;
                         });

// The handshake step during which the daemon is stopped: the handshake ends with the run, not after its reply
// time-out, so that a stop request is not held up by a nymead that never answers.
class ShutdownDuringTheHandshake : public ConnectionEnd, public ::testing::WithParamInterface<const char*> {};

TEST_P(ShutdownDuringTheHandshake, EndsTheHandshakeAndTheConnectionAtOnce) {
    const std::string method = GetParam();
    peer.clear_script();
    peer.on(method, {Reply::never()});
    test::answer_cloud_configuration(peer);
    ClientOptions options;
    options.reply_timeout = std::chrono::seconds(120);
    ClientRun client(peer.port(), options);
    ASSERT_TRUE(peer.wait_for_method(method));

    EXPECT_TRUE(client.stop());
    EXPECT_TRUE(log->wait_for(log::Level::Info,
                              "Nymea Connection tasks stopped. Checking global cancellation status.",
                              std::chrono::seconds(10)));
    EXPECT_FALSE(log->has(log::Level::Error, "Timeout while waiting for response"));
    EXPECT_FALSE(log->has(log::Level::Info, "Initial handshake was successful"));
    EXPECT_EQ(peer.connection_count(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Steps, ShutdownDuringTheHandshake,
                         ::testing::Values("JSONRPC.Hello", "JSONRPC.SetNotificationStatus",
                                           "Hems.GetCloudConfiguration"),
                         [](const auto& info) {
                             std::string name = info.param;
                             std::erase(name, '.');
                             return name;
                         });

// More requests than the normal write queue holds, all made while the writer is stuck in one long line to a
// nymead that reads nothing: the last ten wait for room in the queue.
struct QueueCase {
    const char* name;
    std::chrono::seconds reply_timeout;
    // How long the requests may take to end.
    std::chrono::seconds limit;
    // What happens to the connection meanwhile.
    std::function<void(NymeadPeer&)> meanwhile;
    const char* error_text;
};

class RequestsWaitingForRoom : public ConnectionEnd, public ::testing::WithParamInterface<QueueCase> {};

TEST_P(RequestsWaitingForRoom, EndWithTheConnectionOrTheirReplyTimeOut) {
    ClientOptions options;
    options.reply_timeout = GetParam().reply_timeout;
    ClientRun client(peer.port(), options);
    ASSERT_TRUE(client.next_config(std::chrono::seconds(10)));
    peer.stall(true);
    std::vector<async::oneshot::Receiver<NymeaReply>> waiting;
    waiting.push_back(request(client, "Test.Huge", huge_params(16 * 1024 * 1024)));
    // The record of a 16 MiB request is itself 16 MiB of text: under the sanitizers on a loaded machine
    // writing it takes far longer than the rest of the test.
    ASSERT_TRUE(log->wait_for(log::Level::Info, "Test.Huge", std::chrono::seconds(60)));
    constexpr std::size_t kSmall = kRequestQueueCapacity + 10;
    for (std::size_t i = 0; i < kSmall; ++i) {
        waiting.push_back(request(client, "Test.Small"));
    }
    ASSERT_TRUE(vandrel::testing::eventually(
        [&] { return log->count(log::Level::Info, "method: \"Test.Small\"") == kSmall; },
        std::chrono::seconds(10)));

    GetParam().meanwhile(peer);
    auto results = outcomes(client, waiting, GetParam().limit);
    EXPECT_EQ(still_waiting(results), 0u);
    for (const auto& result : results) {
        EXPECT_TRUE(result && !*result);
    }
    EXPECT_TRUE(vandrel::testing::eventually([&] {
        return log->count(log::Level::Error, std::string("Error sending periodic data request to nymea: ") +
                                                 GetParam().error_text) == kSmall + 1;
    }));
}

INSTANTIATE_TEST_SUITE_P(Cases, RequestsWaitingForRoom,
                         ::testing::Values(
                             // nymead goes away for good: nothing will ever take the queued lines.
                             QueueCase{"ConnectionLost", std::chrono::seconds(120), std::chrono::seconds(10),
                                       [](NymeadPeer& peer) {
                                           peer.refuse();
                                           peer.reset_connections();
                                       },
                                       "Request failed: nymea disconnected"},
                             QueueCase{"NymeadStaysSilent", std::chrono::seconds(2), std::chrono::seconds(10),
                                       [](NymeadPeer&) {}, "Writing/Reading with Nyeam Timeout"}),
                         [](const auto& info) { return info.param.name; });

// A reconnect that happens while a request is being made: the connection manager ends the old connection,
// empties the pending table and installs the new connection's token, all while the request is between its
// first step and its read of the token. Whatever the request saw, a line that reaches the new connection's
// queue belongs to a request that still waits for its reply.
TEST(RequestDuringAReconnect, ALineThatReachesTheNewConnectionStillHasItsWaitingRequest) {
    LogCapture log;
    auto normal = make_request_queue();
    auto priority = make_request_queue();
    auto client = std::make_shared<NymeaClient>(normal.sender, priority.sender,
                                                std::make_shared<ServerUuidCell>(), std::chrono::seconds(10));
    async::CancellationToken old_connection;
    **client->disconnect_token.try_write() = old_connection;

    boost::asio::thread_pool pool(2);
    std::future<ClientResult<common::NymeaResponse>> outcome;
    {
        auto holder = client->disconnect_token.try_write();
        ASSERT_TRUE(holder);
        outcome = boost::asio::co_spawn(
            pool, send_request(client, RpcRequest{std::nullopt, "Test.Raced", std::nullopt}, false),
            boost::asio::use_future);
        ASSERT_TRUE(log->wait_for(log::Level::Info, "method: \"Test.Raced\""));
        // The connection manager at the reconnect, in its order.
        old_connection.cancel();
        cancel_pending_requests(*client->pending_requests);
        **holder = async::CancellationToken();
    }

    // The new connection's writer takes the line.
    std::optional<QueuedLine> queued;
    ASSERT_TRUE(
        vandrel::testing::eventually([&] { return (queued = normal.receiver->try_receive()).has_value(); }));
    const auto wire_id = static_cast<std::uint32_t>(json::parse(queued->line).at("id").get<std::int64_t>());
    auto waiting = client->pending_requests->take(wire_id);
    ASSERT_TRUE(waiting) << "the line of a request that the reconnect had already failed reached the new "
                            "connection";
    ASSERT_TRUE(queued->ticket->claim_for_writing());
    (void)waiting->reply.send(common::NymeaResponse{wire_id, common::NymeaResponseStatus::Success,
                                                    std::nullopt, json::object(), std::nullopt});
    ASSERT_EQ(outcome.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(outcome.get());
    pool.join();
}

// A writer's socket connected to a plain server socket on loopback, with its two line queues; the test
// starts the writer once its lines are queued and reads what arrives.
class WriterTest : public ::testing::Test {
  protected:
    std::future<bool> start_writer(async::CancellationToken gate, async::CancellationToken token,
                                   async::CancellationToken current) {
        auto writer = write_nymea_stream(socket, std::move(gate), std::move(token), std::move(current),
                                         priority.receiver, normal.receiver);
        return boost::asio::co_spawn(strand, std::move(writer), boost::asio::use_future);
    }

    std::string read_line() {
        boost::asio::read_until(server, received, '\n');
        std::istream text(&received);
        std::string line;
        std::getline(text, line);
        return line;
    }

    void TearDown() override { pool.join(); }

    LogCapture log;
    boost::asio::thread_pool pool{2};
    boost::asio::strand<boost::asio::thread_pool::executor_type> strand = boost::asio::make_strand(pool);
    boost::asio::ip::tcp::acceptor acceptor{pool, {boost::asio::ip::make_address("127.0.0.1"), 0}};
    std::shared_ptr<boost::asio::ip::tcp::socket> socket = connected_socket();
    boost::asio::ip::tcp::socket server = acceptor.accept();
    boost::asio::streambuf received;
    RequestQueue normal = make_request_queue();
    RequestQueue priority = make_request_queue();

  private:
    std::shared_ptr<boost::asio::ip::tcp::socket> connected_socket() {
        auto connected = std::make_shared<boost::asio::ip::tcp::socket>(strand);
        connected->connect(acceptor.local_endpoint());
        return connected;
    }
};

// A line queued for a connection that has ended is never written on a later one, even when its request has
// not yet withdrawn it.
TEST_F(WriterTest, OfANewConnectionSkipsTheLinesOfAnEarlierConnection) {
    async::CancellationToken ended;
    ended.cancel();
    async::CancellationToken current;
    async::CancellationToken token;
    async::CancellationToken gate;
    gate.cancel();
    ASSERT_TRUE(normal.sender.try_send(QueuedLine{"{\"id\":1}\n", std::make_shared<LineTicket>(ended)}));
    ASSERT_TRUE(normal.sender.try_send(QueuedLine{"{\"id\":2}\n", std::make_shared<LineTicket>(current)}));

    auto writer = start_writer(gate, token, current);
    EXPECT_EQ(read_line(), "{\"id\":2}");
    token.cancel();
    ASSERT_EQ(writer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(writer.get());
}

// Lines that wait together go out together: priority lines first, each queue in its order, and the line of
// a request that gave up in the meantime not at all, also in the middle of a burst.
TEST_F(WriterTest, OfABurstKeepsTheOrderAndDropsTheLinesGivenUp) {
    async::CancellationToken current;
    async::CancellationToken token;
    async::CancellationToken gate;
    gate.cancel();
    std::vector<std::string> priority_lines;
    std::vector<std::string> normal_lines;
    for (int id = 1; id <= 40; ++id) {
        auto ticket = std::make_shared<LineTicket>(current);
        const auto line = fmt::format("{{\"id\":{}}}", id);
        const bool is_priority = id > 30;
        if (id % 7 == 0) {
            ASSERT_TRUE(ticket->withdraw());
        } else {
            (is_priority ? priority_lines : normal_lines).push_back(line);
        }
        auto& queue = is_priority ? priority : normal;
        ASSERT_TRUE(queue.sender.try_send(QueuedLine{line + "\n", ticket}));
    }
    auto expected = priority_lines;
    expected.insert(expected.end(), normal_lines.begin(), normal_lines.end());

    auto writer = start_writer(gate, token, current);
    std::vector<std::string> lines;
    while (lines.size() < expected.size()) {
        lines.push_back(read_line());
    }
    EXPECT_EQ(lines, expected);
    token.cancel();
    ASSERT_EQ(writer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(writer.get());
}

}  // namespace
}  // namespace connection_end_test
}  // namespace vandrel::nymea
