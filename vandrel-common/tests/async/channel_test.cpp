#include "async/channel.hpp"
#include "async/cancellation.hpp"
#include "async/task_tracker.hpp"
#include "async/with_cancellation.hpp"
#include "async_test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vandrel::async {
namespace channel_test {
namespace {

using boost::asio::awaitable;

// Both kinds of channel behave alike on the receiving side; these make one test body serve both.
struct Bounded {
    template <class T>
    static auto make() {
        return channel<T>(4);
    }
    template <class T>
    static SendResult<T> send_now(const Sender<T>& tx, T item) {
        return tx.try_send(std::move(item));
    }
};

struct Unbounded {
    template <class T>
    static auto make() {
        return unbounded_channel<T>();
    }
    template <class T>
    static SendResult<T> send_now(const UnboundedSender<T>& tx, T item) {
        return tx.send(std::move(item));
    }
};

template <class Kind>
class ChannelKindTest : public ::testing::Test {
  protected:
    // Receives on `io` in the background, recording each result in order.
    template <class Rx>
    void receive_in_background(Rx& rx, std::vector<std::optional<std::string>>& results, int count) {
        auto loop = [](Rx& r, std::vector<std::optional<std::string>>& out, int n) -> awaitable<void> {
            for (int i = 0; i < n; ++i) {
                out.push_back(co_await r.receive());
            }
        };
        boost::asio::co_spawn(io, loop(rx, results, count), boost::asio::detached);
    }

    boost::asio::io_context io;
};

using ChannelKinds = ::testing::Types<Bounded, Unbounded>;
TYPED_TEST_SUITE(ChannelKindTest, ChannelKinds);

TYPED_TEST(ChannelKindTest, ClosesOnLastSenderDropAfterDeliveringBufferedItems) {
    auto [tx, rx] = TypeParam::template make<std::string>();
    auto clone = tx;
    ASSERT_TRUE(TypeParam::send_now(tx, std::string("a")));
    ASSERT_TRUE(TypeParam::send_now(clone, std::string("b")));
    { auto dropped = std::move(tx); }

    std::vector<std::optional<std::string>> results;
    this->receive_in_background(rx, results, 4);
    test_support::drain(this->io);
    // One sender is left: the third receive waits instead of reporting the end.
    EXPECT_THAT(results, ::testing::ElementsAre("a", "b"));

    ASSERT_TRUE(TypeParam::send_now(clone, std::string("c")));
    test_support::drain(this->io);
    EXPECT_THAT(results, ::testing::ElementsAre("a", "b", "c"));

    // The last sender goes while the receiver waits on an empty channel.
    { auto last = std::move(clone); }
    test_support::drain(this->io);
    EXPECT_THAT(results, ::testing::ElementsAre("a", "b", "c", std::nullopt));
}

TYPED_TEST(ChannelKindTest, SendAfterReceiverDropHandsItemBack) {
    auto [tx, rx] = TypeParam::template make<std::unique_ptr<std::string>>();
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    auto result = TypeParam::send_now(tx, std::make_unique<std::string>("telemetry"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().error, ChannelError::Closed);
    EXPECT_EQ(result.error().to_string(), "channel closed");
    ASSERT_NE(result.error().item, nullptr);
    EXPECT_EQ(*result.error().item, "telemetry");
}

TYPED_TEST(ChannelKindTest, ReceiverDropReleasesBufferedItems) {
    auto [tx, rx] = TypeParam::template make<std::shared_ptr<int>>();
    auto item = std::make_shared<int>(1);
    std::weak_ptr<int> watch = item;
    ASSERT_TRUE(TypeParam::send_now(tx, std::move(item)));
    { auto gone = std::move(rx); }
    EXPECT_TRUE(watch.expired());
}

TYPED_TEST(ChannelKindTest, ClosesForSendersWhenLastReceiverCopyGoes) {
    auto [tx, rx] = TypeParam::template make<int>();
    std::optional<Receiver<int>> second(rx);
    { auto dropped = std::move(rx); }
    EXPECT_FALSE(tx.is_closed());
    ASSERT_TRUE(TypeParam::send_now(tx, 1));
    EXPECT_EQ(second->try_receive(), 1);

    second.reset();
    EXPECT_TRUE(tx.is_closed());
    auto result = TypeParam::send_now(tx, 2);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().item, 2);
}

TEST(ChannelError, DisplaysFixedTexts) {
    std::ostringstream out;
    out << ChannelError::Closed << "|" << ChannelError::Full;
    EXPECT_EQ(out.str(), "channel closed|channel full");
}

TEST(Channel, ZeroCapacityIsRefused) {
    EXPECT_THROW(channel<int>(0), std::invalid_argument);
}

// The daemon's request channel holds 64 entries: the 65th send waits until a receive makes room, and the
// waiting item keeps its place behind the 64.
TEST(Channel, SixtyFifthSendWaitsForRoom) {
    boost::asio::io_context io;
    auto [tx, rx] = channel<int>(64);
    std::vector<int> completed;
    auto sender = [](Sender<int> tx, std::vector<int>& done) -> awaitable<void> {
        for (int i = 0; i < 65; ++i) {
            auto result = co_await tx.send(i);
            EXPECT_TRUE(result);
            done.push_back(i);
        }
    };
    boost::asio::co_spawn(io, sender(tx, completed), boost::asio::detached);
    test_support::drain(io);
    EXPECT_EQ(completed.size(), 64u);

    auto full = tx.try_send(99);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().error, ChannelError::Full);
    EXPECT_EQ(full.error().item, 99);

    EXPECT_EQ(rx.try_receive(), 0);
    test_support::drain(io);
    EXPECT_EQ(completed.size(), 65u);
    // Still full: the waiting item took the freed place.
    EXPECT_FALSE(tx.try_send(100));
    for (int expected = 1; expected <= 64; ++expected) {
        EXPECT_EQ(rx.try_receive(), expected);
    }
    EXPECT_EQ(rx.try_receive(), std::nullopt);
}

TEST(Channel, SendWaitingForRoomFailsWithItsItemWhenReceiverGoes) {
    boost::asio::io_context io;
    auto [tx, rx] = channel<std::string>(1);
    ASSERT_TRUE(tx.try_send("first"));
    std::optional<SendResult<std::string>> outcome;
    auto sender = [](Sender<std::string> tx, std::optional<SendResult<std::string>>& out) -> awaitable<void> {
        out.emplace(co_await tx.send("second"));
    };
    boost::asio::co_spawn(io, sender(tx, outcome), boost::asio::detached);
    test_support::drain(io);
    EXPECT_FALSE(outcome);
    { auto gone = std::move(rx); }
    test_support::drain(io);
    ASSERT_TRUE(outcome);
    ASSERT_FALSE(*outcome);
    EXPECT_EQ(outcome->error().error, ChannelError::Closed);
    EXPECT_EQ(outcome->error().item, "second");
}

// An abandoned waiting send leaves the queue of waiting sends, so it neither blocks later sends nor shows up.
TEST(Channel, CancelledWaitingSendLeavesNoItemBehind) {
    boost::asio::io_context io;
    auto [tx, rx] = channel<int>(1);
    ASSERT_TRUE(tx.try_send(1));
    CancellationToken token;
    std::optional<bool> sent;
    auto sender = [](Sender<int> tx, CancellationToken t, std::optional<bool>& out) -> awaitable<void> {
        auto result = co_await with_cancellation(t, tx.send(2));
        out = result.has_value();
    };
    boost::asio::co_spawn(io, sender(tx, token, sent), boost::asio::detached);
    test_support::drain(io);
    token.cancel();
    test_support::drain(io);
    EXPECT_EQ(sent, false);
    EXPECT_EQ(rx.try_receive(), 1);
    EXPECT_TRUE(tx.try_send(3));
    EXPECT_EQ(rx.try_receive(), 3);
}

// A receive can hand a waiting send's item on after the send's cancellation has fired but before the send
// has resumed: the item is then queued, so the send must report it as sent, not as abandoned (a caller that
// retries would queue it twice).
TEST(Channel, WaitingSendCancelledAfterItsItemWasTakenReportsSent) {
    boost::asio::io_context io;
    auto [tx, rx] = channel<int>(1);
    ASSERT_TRUE(tx.try_send(1));
    boost::asio::cancellation_signal signal;
    std::optional<bool> sent;
    auto on_end = [&sent](std::exception_ptr error, bool ok) { sent = !error && ok; };
    auto sending = [](Sender<int> tx) -> awaitable<bool> {
        auto result = co_await tx.send(2);
        co_return result.has_value();
    };
    boost::asio::co_spawn(io, sending(tx), boost::asio::bind_cancellation_slot(signal.slot(), on_end));
    test_support::drain(io);
    ASSERT_FALSE(sent);

    // asio hands the cancellation to the task's executor; one step delivers it, which schedules the send's
    // task to resume as aborted. The receive comes before the task runs.
    signal.emit(boost::asio::cancellation_type::terminal);
    io.restart();
    ASSERT_EQ(io.run_one(), 1u);
    EXPECT_EQ(rx.try_receive(), 1);
    test_support::drain(io);

    EXPECT_EQ(sent, true);
    EXPECT_EQ(rx.try_receive(), 2);
    EXPECT_EQ(rx.try_receive(), std::nullopt);
}

// A receive cancelled while an item is arriving either returns that item or leaves it in the channel. Senders
// and cancellers run on other threads to hit the windows between wake-up and poll.
TEST(Channel, CancelledReceiveNeverLosesItem) {
    constexpr int rounds = 300;
    auto body = []() -> awaitable<int> {
        auto [tx, rx] = unbounded_channel<int>();
        int accounted = 0;
        for (int round = 0; round < rounds; ++round) {
            CancellationToken token;
            std::jthread sender([tx = tx, round] { (void)tx.send(round); });
            std::jthread canceller([token] { token.cancel(); });
            auto received = co_await with_cancellation(token, rx.receive());
            sender.join();
            canceller.join();
            if (received) {
                accounted += (*received == std::optional<int>(round)) ? 1 : 0;
            } else {
                accounted += (rx.try_receive() == std::optional<int>(round)) ? 1 : 0;
            }
        }
        co_return accounted;
    };
    EXPECT_EQ(test_support::run_in_pool(body()), rounds);
}

awaitable<void> produce(Sender<std::pair<int, int>> tx, int producer, int count) {
    for (int i = 0; i < count; ++i) {
        auto result = co_await tx.send({producer, i});
        if (!result) {
            throw std::runtime_error(std::string(result.error().to_string()));
        }
    }
}

// Producers on several threads into a small bounded channel: every item arrives once, each producer's items
// in order, and the receive reports the end once all producers are done.
TEST(Channel, ProducersOnPoolDeliverEverythingInOrder) {
    constexpr int producers = 8;
    constexpr int per_producer = 500;
    auto body = []() -> awaitable<bool> {
        auto executor = co_await boost::asio::this_coro::executor;
        auto [tx, rx] = channel<std::pair<int, int>>(4);
        TaskTracker tracker;
        for (int p = 0; p < producers; ++p) {
            tracker.spawn(executor, produce(tx, p, per_producer));
        }
        { auto own = std::move(tx); }
        std::vector<int> next(producers, 0);
        int total = 0;
        while (auto item = co_await rx.receive()) {
            if (item->second != next[item->first]) {
                co_return false;
            }
            ++next[item->first];
            ++total;
        }
        co_return total == producers* per_producer;
    };
    EXPECT_TRUE(test_support::run_in_pool(body()));
}

}  // namespace
}  // namespace channel_test
}  // namespace vandrel::async
