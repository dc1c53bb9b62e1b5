/*
 * Checks how route_message sends each message from nymead either to the request waiting in
 * PendingRequests under its wire id or on to the dispatch channel, and how reader_task does the
 * same for whole batches. The Routing fixture owns a PendingRequests table, the sending end of a
 * 100-slot channel handed to the router, and the receiving end that dispatched_messages reads.
 * wait_for registers a oneshot sender under a wire id together with the id the caller knows; a
 * matched reply arrives with its id changed back to that caller id, and its entry is removed. Log
 * output is captured to check the records written for dropped messages.
 */
#include "client/pending.hpp"
#include "log_capture.hpp"
#include "run_in_pool.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

namespace vandrel::nymea {
namespace routing_test {
namespace {

using vandrel::testing::run_in_pool;

common::NymeaResponse reply(std::int64_t id) {
    common::NymeaResponse message;
    message.id = id;
    message.status = common::NymeaResponseStatus::Success;
    return message;
}

common::NymeaResponse notification(std::int64_t id, std::string name) {
    common::NymeaResponse message;
    message.id = id;
    message.notification = std::move(name);
    return message;
}

struct Routing : ::testing::Test {
    Routing() {
        auto [sender, receiver] = async::channel<common::NymeaResponse>(100);
        notifications = std::move(sender);
        dispatched = std::make_unique<async::Receiver<common::NymeaResponse>>(std::move(receiver));
    }

    // Registers a request under the wire id; the receiver gets its reply.
    async::oneshot::Receiver<common::NymeaResponse> wait_for(std::uint32_t wire_id,
                                                             std::optional<std::uint32_t> caller_id) {
        auto [sender, receiver] = async::oneshot::channel<common::NymeaResponse>();
        EXPECT_TRUE(pending.insert(wire_id, PendingRequest{caller_id, std::move(sender)}));
        return std::move(receiver);
    }

    void route(common::NymeaResponse message) {
        run_in_pool([](Routing& self, common::NymeaResponse m) -> boost::asio::awaitable<void> {
            co_await route_message(std::move(m), self.pending, *self.notifications);
        }(*this, std::move(message)));
    }

    // Drains without waiting: route runs to completion before it returns, so everything routed is
    // already queued.
    std::vector<common::NymeaResponse> dispatched_messages() {
        std::vector<common::NymeaResponse> all;
        while (auto message = dispatched->try_receive()) {
            all.push_back(std::move(*message));
        }
        return all;
    }

    // An empty result means the sender was dropped, as after expire.
    static std::optional<common::NymeaResponse> received(
        async::oneshot::Receiver<common::NymeaResponse>& receiver) {
        // The reply is in place before `route` returns, so the receive is ready at once.
        auto result = run_in_pool(receiver.receive());
        return result ? std::optional(*result) : std::nullopt;
    }

    vandrel::testing::LogCapture log;
    PendingRequests pending;
    std::optional<async::Sender<common::NymeaResponse>> notifications;
    std::unique_ptr<async::Receiver<common::NymeaResponse>> dispatched;
};

TEST_F(Routing, AReplyReachesItsRequestUnderTheCallersId) {
    auto waiting = wait_for(7, 42);
    route(reply(7));
    auto got = received(waiting);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->id, 42);
    EXPECT_TRUE(dispatched_messages().empty());
    EXPECT_EQ(pending.size(), 0u);
}

// The notification carries the same id 7 as the pending request, yet it goes to dispatch and
// leaves the request waiting; only the later plain reply answers it.
TEST_F(Routing, ANotificationNeverAnswersARequestThatSharesItsId) {
    auto waiting = wait_for(7, 7);
    route(notification(7, "Integrations.StateChanged"));
    EXPECT_TRUE(pending.contains(7));
    auto seen = dispatched_messages();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].notification, "Integrations.StateChanged");

    route(reply(7));
    auto got = received(waiting);
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->notification);
}

// The first reply removes the entry, so the second finds none and is forwarded unchanged.
TEST_F(Routing, ASecondReplyWithTheSameIdGoesToTheDispatchLoop) {
    auto waiting = wait_for(3, 3);
    route(reply(3));
    route(reply(3));
    EXPECT_TRUE(received(waiting));
    auto seen = dispatched_messages();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].id, 3);
}

// After expire the caller's receiver is closed. The late reply is still forwarded, with caller id
// 4000000000 in place of wire id 9, and that mapping is used only once, so a second late reply
// keeps 9.
TEST_F(Routing, ALateReplyKeepsTheIdItsCallerKnows) {
    auto waiting = wait_for(9, 4000000000u);
    pending.expire(9);
    EXPECT_FALSE(received(waiting));
    route(reply(9));
    auto seen = dispatched_messages();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].id, 4000000000LL);
    // Only the first late reply is mapped back.
    route(reply(9));
    EXPECT_EQ(dispatched_messages().at(0).id, 9);
}

// The daemon's own requests ask for no id: the wire id of such a request is a number that a cloud command in
// flight may carry too, so its late reply must not go on as if it answered that command.
TEST_F(Routing, ALateReplyToARequestOfTheDaemonsOwnIsDropped) {
    auto own = wait_for(9, std::nullopt);
    auto command = wait_for(10, 9);
    pending.expire(9);
    route(reply(9));
    EXPECT_TRUE(dispatched_messages().empty());
    EXPECT_TRUE(log->has(log::Level::Warn,
                         "Discarding late response w/ id 9 to a request of the daemon's own that timed out"));
    route(reply(10));
    auto got = received(command);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->id, 9);
}

// An id below zero marks nymead's complaint about a request it could not parse. It is logged with
// its error text and touches neither dispatch nor the pending request under id 1.
TEST_F(Routing, ANegativeIdIsLoggedAndDropped) {
    auto waiting = wait_for(1, 1);
    auto complaint = reply(-1);
    complaint.status = common::NymeaResponseStatus::Error;
    complaint.error = "bad request";
    route(complaint);
    EXPECT_TRUE(dispatched_messages().empty());
    EXPECT_TRUE(pending.contains(1));
    EXPECT_TRUE(log->has(
        log::Level::Warn,
        "Received Nymea response with negative ID -1, indicating a parse error: Some(\"bad request\")"));
}

// The receiver is dropped at the end of the block, so the reply matches an entry nobody listens
// to; it is logged and discarded rather than forwarded.
TEST_F(Routing, AReplyWhoseRequestStoppedWaitingIsLogged) {
    { auto gone = wait_for(5, 5); }
    route(reply(5));
    EXPECT_TRUE(
        log->has(log::Level::Error, "Pending channel closed, discarding message: NymeaResponse { id: 5"));
    EXPECT_TRUE(dispatched_messages().empty());
}

// The first batch holds notifications 0 to 59, one error item and the reply to pending wire id 50;
// the second holds notifications 60 to 89. Dispatch must see ids 0 to 89 in order, so the reply to
// 50 never reaches it, notification 50 does not consume the request, and the error item is only
// logged.
TEST_F(Routing, ReaderTaskRoutesEveryBatchInStreamOrder) {
    auto [batch_sender, batch_receiver] = async::channel<Batch>(100);
    async::CancellationToken token;
    auto shared_pending = std::make_shared<PendingRequests>();
    auto [reply_sender, reply_receiver] = async::oneshot::channel<common::NymeaResponse>();
    ASSERT_TRUE(shared_pending->insert(50, PendingRequest{50, std::move(reply_sender)}));

    Batch first;
    for (int i = 0; i < 60; ++i) {
        first.emplace_back(notification(i, "Integrations.StateChanged"));
    }
    first.emplace_back(common::NymeaIdError::json_parse(vandrel::json::Error("expected value", 1, 1, {})));
    first.emplace_back(reply(50));
    Batch second;
    for (int i = 60; i < 90; ++i) {
        second.emplace_back(notification(i, "Hems.PvConfigurationChanged"));
    }
    ASSERT_TRUE(batch_sender.try_send(std::move(first)));
    ASSERT_TRUE(batch_sender.try_send(std::move(second)));

    run_in_pool([](async::Receiver<Batch> batches, async::CancellationToken stop,
                   std::shared_ptr<PendingRequests> p, async::Sender<common::NymeaResponse> out,
                   async::Receiver<common::NymeaResponse>& seen) -> boost::asio::awaitable<void> {
        boost::asio::co_spawn(co_await boost::asio::this_coro::executor,
                              reader_task(std::move(batches), stop, std::move(p), std::move(out)),
                              boost::asio::detached);
        for (int expected = 0; expected < 90; ++expected) {
            auto message = co_await seen.receive();
            EXPECT_TRUE(message);
            if (message) {
                EXPECT_EQ(message->id, expected);
            }
        }
        // Stops the detached reader task once all 90 messages have arrived.
        stop.cancel();
    }(std::move(batch_receiver), token, shared_pending, *notifications, *dispatched));

    EXPECT_TRUE(run_in_pool(reply_receiver.receive()));
    EXPECT_TRUE(
        log->has(log::Level::Error,
                 "Unable to forward response. Error parsing the response json slice: Error parsing the json "
                 "slice: expected value at line 1 column 1"));
}

}  // namespace
}  // namespace routing_test
}  // namespace vandrel::nymea
