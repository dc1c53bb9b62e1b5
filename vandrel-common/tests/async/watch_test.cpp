/*
 * Tests a watch channel that keeps one latest value: the sender replaces it, and the receiver
 * reads it with borrow and awaits a change or the close of the sender's end. The look helper races
 * the change against a 20 ms timer, so a missing event shows up as an empty result instead of a
 * hang.
 */
#include "async/watch.hpp"
#include "async/select.hpp"
#include "async/timer.hpp"
#include "async_test_support.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <chrono>

namespace vandrel::async {
namespace watch_test {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using test_support::run_in_pool;

// Whether the watch reports something within a short wait.
awaitable<std::optional<WatchEvent>> look(WatchReceiver<int>& receiver) {
    // Index 0 is the watch event and index 1 the timer, so index 1 means nothing was reported
    // within 20 ms.
    auto first = co_await select_in_order(changed(receiver), timer_after(20ms));
    if (first.index() == 1) {
        co_return std::nullopt;
    }
    co_return std::get<0>(first);
}

TEST(Watch, TheInitialValueCountsAsSeenAndOnlyTheLatestValueIsRead) {
    run_in_pool([]() -> awaitable<void> {
        auto [sender, receiver] = watch(1);
        EXPECT_EQ(receiver.borrow(), 1);
        // The initial value 1 is not reported as a change, so the look times out.
        EXPECT_EQ(co_await look(receiver), std::nullopt);
        sender.send(2);
        sender.send(3);
        // Two sends before a look give a single Changed event, and borrow reads only the last
        // value, 3.
        EXPECT_EQ(co_await look(receiver), WatchEvent::Changed);
        EXPECT_EQ(receiver.borrow(), 3);
        EXPECT_EQ(co_await look(receiver), std::nullopt);
        // The same value again still counts as a change.
        sender.send(3);
        EXPECT_EQ(co_await look(receiver), WatchEvent::Changed);
    }());
}

TEST(Watch, TheSendersEndIsToldAfterItsLastChange) {
    run_in_pool([]() -> awaitable<void> {
        auto [sender, receiver] = watch(0);
        sender.send(5);
        { auto gone = std::move(sender); }
        EXPECT_EQ(co_await look(receiver), WatchEvent::Changed);
        EXPECT_EQ(receiver.borrow(), 5);
        // The pending change is reported first and the close only after it.
        EXPECT_EQ(co_await look(receiver), WatchEvent::Closed);
    }());
}

TEST(Watch, AWaitingReceiverIsWokenBySend) {
    run_in_pool([]() -> awaitable<void> {
        auto [sender, receiver] = watch(0);
        auto executor = co_await boost::asio::this_coro::executor;
        // Gets a pointer to the sender, which stays alive because the outer coroutine stays
        // suspended until this send wakes it.
        auto later = [](WatchSender<int>* s) -> awaitable<void> {
            co_await sleep_for(CancellationToken(), 10ms);
            s->send(7);
        };
        boost::asio::co_spawn(executor, later(&sender), boost::asio::detached);
        // Waits with no timer, so it can only return once the send, about 10 ms later, wakes the
        // receiver.
        auto event = co_await await_source(changed(receiver));
        EXPECT_EQ(event, WatchEvent::Changed);
        EXPECT_EQ(receiver.borrow(), 7);
    }());
}

}  // namespace
}  // namespace watch_test
}  // namespace vandrel::async
