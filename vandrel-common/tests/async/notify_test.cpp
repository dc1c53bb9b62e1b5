/*
 * Tests a Notify primitive, mostly on one io_context. Each test spawns waiter coroutines through
 * the fixture, runs the context until it is idle with test_support::drain, and then checks the
 * `woken` log. Any number of notifications given while nobody waits leave a single stored permit.
 * A notification given to a sleeping waiter is used up by it, and waiters wake one per
 * notification in the order they began waiting. Further tests check that a notification handed to
 * a losing select branch becomes the permit, and run a ping-pong across pool threads.
 */
#include "async/notify.hpp"
#include "async/channel.hpp"
#include "async/select.hpp"
#include "async_test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <memory>
#include <vector>

namespace vandrel::async {
namespace notify_test {
namespace {

using boost::asio::awaitable;

struct NotifyFixture : ::testing::Test {
    // A waiter that records its id each time it is woken, `times` times.
    void start_waiter(int id, int times = 1) {
        // The lambda takes its Notify by value. The tests call notify_one on the fixture member
        // and expect this copy to wake, so a copied Notify must share its state with the original.
        auto waiter = [](Notify n, int id, int times, std::vector<int>& log) -> awaitable<void> {
            for (int i = 0; i < times; ++i) {
                co_await n.notified();
                log.push_back(id);
            }
        };
        // `woken` is captured by reference, so the fixture must outlive the spawned waiter. Each
        // test drains the context inside its own body.
        boost::asio::co_spawn(io, waiter(notify, id, times, woken), boost::asio::detached);
    }

    boost::asio::io_context io;
    Notify notify;
    std::vector<int> woken;
};

TEST_F(NotifyFixture, NotificationsWithoutWaiterLeaveOnePermit) {
    notify.notify_one();
    notify.notify_one();
    notify.notify_one();
    // Three earlier notifications collapsed into one permit. The waiter's first wait takes it at
    // once and its second wait sleeps, so the log holds a single 1 until the next notify_one.
    start_waiter(1, 2);
    test_support::drain(io);
    EXPECT_THAT(woken, ::testing::ElementsAre(1));
    notify.notify_one();
    test_support::drain(io);
    EXPECT_THAT(woken, ::testing::ElementsAre(1, 1));
}

TEST_F(NotifyFixture, NotificationTakenByWaiterLeavesNoPermit) {
    start_waiter(1, 2);
    test_support::drain(io);
    // The waiter is already asleep, so this notification goes straight to it and no permit is
    // left. Its second wait therefore finds nothing.
    notify.notify_one();
    test_support::drain(io);
    EXPECT_THAT(woken, ::testing::ElementsAre(1));
    // Waiting again: nothing is pending, so it stays asleep.
    test_support::drain(io);
    EXPECT_THAT(woken, ::testing::ElementsAre(1));
}

TEST_F(NotifyFixture, NotificationWakesOneWaiterInArrivalOrder) {
    start_waiter(1);
    start_waiter(2);
    test_support::drain(io);
    // Only waiter 1 wakes, because it began waiting first. Waiter 2 sleeps until the second
    // notify_one.
    notify.notify_one();
    test_support::drain(io);
    EXPECT_THAT(woken, ::testing::ElementsAre(1));
    notify.notify_one();
    test_support::drain(io);
    EXPECT_THAT(woken, ::testing::ElementsAre(1, 2));
}

// A waiter is handed the notification while another branch of its select is also ready and wins; the
// notification must pass on (here: become the permit) rather than vanish with the losing branch.
TEST_F(NotifyFixture, NotificationHandedToLosingBranchIsPassedOn) {
    auto [tx, rx] = unbounded_channel<int>();
    std::optional<std::size_t> winner;
    auto select_waiter = [](Notify n, Receiver<int>& r, std::optional<std::size_t>& out) -> awaitable<void> {
        // select_in_order polls in listed order. With both the channel item and the notification
        // ready, branch 0 (the receive) wins and branch 1 loses the notification it was handed.
        auto first = co_await select_in_order(receive_from(r), notified(n));
        out = first.index();
    };
    boost::asio::co_spawn(io, select_waiter(notify, rx, winner), boost::asio::detached);
    test_support::drain(io);
    // The item is sent before the notification, so both sources are ready by the time the waiter
    // resumes.
    ASSERT_TRUE(tx.send(5));
    notify.notify_one();
    test_support::drain(io);
    EXPECT_EQ(winner, 0u);

    // This new waiter wakes with no further notify_one, which shows that the notification from the
    // losing branch was kept as the permit.
    start_waiter(7);
    test_support::drain(io);
    EXPECT_THAT(woken, ::testing::ElementsAre(7));
}

TEST(Notify, EveryNotificationReachesWaiterOnPool) {
    constexpr int rounds = 500;
    auto body = []() -> awaitable<int> {
        auto executor = co_await boost::asio::this_coro::executor;
        Notify ping;
        Notify pong;
        // In each round the main task notifies `ping` and waits on `pong`, while the responder
        // does the reverse. A single lost notification would leave both sides waiting, and the
        // count would never reach `rounds`.
        auto responder = [](Notify in, Notify out) -> awaitable<void> {
            for (int i = 0; i < rounds; ++i) {
                co_await in.notified();
                out.notify_one();
            }
        };
        boost::asio::co_spawn(executor, responder(ping, pong), boost::asio::detached);
        int answered = 0;
        for (int i = 0; i < rounds; ++i) {
            ping.notify_one();
            co_await pong.notified();
            ++answered;
        }
        co_return answered;
    };
    EXPECT_EQ(test_support::run_in_pool(body()), rounds);
}

}  // namespace
}  // namespace notify_test
}  // namespace vandrel::async
