/*
 * Tests a single-use channel whose sender delivers at most one value to its receiver. The fixture
 * spawns a receive on an io_context and stores its result in `outcome`. The tests check that a
 * waiting receiver gets the value and that dropping the sender ends the receive with
 * ChannelError::Closed. They also check that a send to a dropped receiver, or a second send,
 * returns its value inside the error, and that a reply made from another thread reaches a pool
 * task.
 */
#include "async/oneshot.hpp"
#include "async_test_support.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace vandrel::async {
namespace oneshot_test {
namespace {

using boost::asio::awaitable;

struct OneshotFixture : ::testing::Test {
    void receive_in_background() {
        // The waiter holds references to the fixture's receiver and `outcome`, so it must finish
        // before the fixture is destroyed.
        auto waiter = [](oneshot::Receiver<std::string>& rx,
                         std::optional<oneshot::ReceiveResult<std::string>>& out) -> awaitable<void> {
            out.emplace(co_await rx.receive());
        };
        boost::asio::co_spawn(io, waiter(channel.second, outcome), boost::asio::detached);
    }

    boost::asio::io_context io;
    std::pair<oneshot::Sender<std::string>, oneshot::Receiver<std::string>> channel =
        oneshot::channel<std::string>();
    std::optional<oneshot::ReceiveResult<std::string>> outcome;
};

TEST_F(OneshotFixture, WaitingReceiverGetsTheValue) {
    receive_in_background();
    test_support::drain(io);
    // The receive is suspended until something is sent, so no result has been stored yet.
    EXPECT_FALSE(outcome);
    ASSERT_TRUE(channel.first.send("reply"));
    test_support::drain(io);
    // The outer optional says the receive finished, and the inner result says it carried a value.
    ASSERT_TRUE(outcome && *outcome);
    EXPECT_EQ(**outcome, "reply");
}

TEST_F(OneshotFixture, SenderDroppedWithoutValueEndsReceiveClosed) {
    receive_in_background();
    test_support::drain(io);
    { auto gone = std::move(channel.first); }
    test_support::drain(io);
    ASSERT_TRUE(outcome);
    ASSERT_FALSE(*outcome);
    EXPECT_EQ(outcome->error(), ChannelError::Closed);
}

TEST_F(OneshotFixture, SendToDroppedReceiverHandsValueBack) {
    { auto gone = std::move(channel.second); }
    // The receiver is dropped before any send, so the sender already sees the channel as closed,
    // and the send gives back "late reply" unchanged.
    EXPECT_TRUE(channel.first.is_closed());
    auto result = channel.first.send("late reply");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), "channel closed");
    EXPECT_EQ(result.error().item, "late reply");
}

TEST_F(OneshotFixture, SecondSendHandsValueBack) {
    ASSERT_TRUE(channel.first.send("first"));
    // The second send fails and returns "second". The first value stays stored and is received
    // later, even though the receive starts after both sends.
    auto second = channel.first.send("second");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().item, "second");
    receive_in_background();
    test_support::drain(io);
    ASSERT_TRUE(outcome && *outcome);
    EXPECT_EQ(**outcome, "first");
}

TEST(Oneshot, ReplyFromAnotherThreadReachesPoolTask) {
    auto body = []() -> awaitable<std::string> {
        auto [tx, rx] = oneshot::channel<std::string>();
        // The sender is moved into the thread and sends from there. If it went without sending,
        // the task would return "closed", so a failure shows up as a readable mismatch.
        std::jthread replier([tx = std::move(tx)]() mutable { (void)tx.send("pong"); });
        auto reply = co_await rx.receive();
        replier.join();
        co_return reply ? *reply : std::string("closed");
    };
    EXPECT_EQ(test_support::run_in_pool(body()), "pong");
}

}  // namespace
}  // namespace oneshot_test
}  // namespace vandrel::async
