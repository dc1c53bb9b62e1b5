/*
 * Tests the select primitives over channels, Notify, cancellation tokens and timers. select takes
 * a generator that picks which source is polled first, and from there polls the others in
 * rotation; select_in_order polls in listed order. The result is a variant whose index names the
 * winning source. The fixture builds three unbounded channels; `fill` sends i * 10 into the chosen
 * ones, and `select_once` runs one select to completion on the io_context. Further tests cover
 * closed channels, listed priority, timers, and sleep_for and sleep_until under a token.
 */
#include "async/select.hpp"
#include "async/cancellation.hpp"
#include "async/channel.hpp"
#include "async/notify.hpp"
#include "async/timer.hpp"
#include "async_test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vandrel::async {
namespace select_test {
namespace {

using boost::asio::awaitable;

// Three unbounded channels; `ready` says which of them hold an item before the select.
struct SelectFixture : ::testing::Test {
    // Channel i's sender and receiver sit at the same index, so senders[i] feeds receivers[i].
    SelectFixture() {
        for (int i = 0; i < 3; ++i) {
            auto [tx, rx] = unbounded_channel<int>();
            senders.push_back(std::move(tx));
            receivers.push_back(std::move(rx));
        }
    }

    void fill(const std::set<int>& ready) {
        for (int i : ready) {
            // The item i * 10 identifies its channel: channel 2 carries 20.
            EXPECT_TRUE(senders[i].send(i * 10));
        }
    }

    // Runs one random-start select over the three channels and returns the winning index and its item.
    std::pair<std::size_t, int> select_once(test_support::ScriptedRng& rng) {
        std::optional<std::pair<std::size_t, int>> outcome;
        auto run = [](test_support::ScriptedRng& rng, std::vector<Receiver<int>>& rx,
                      std::optional<std::pair<std::size_t, int>>& out) -> awaitable<void> {
            auto first = co_await select(rng, receive_from(rx[0]), receive_from(rx[1]), receive_from(rx[2]));
            // A closed channel's receive yields an empty optional, which is mapped to -1.
            auto item = std::visit([](const std::optional<int>& v) { return v.value_or(-1); }, first);
            out.emplace(first.index(), item);
        };
        boost::asio::co_spawn(io, run(rng, receivers, outcome), boost::asio::detached);
        test_support::drain(io);
        EXPECT_TRUE(outcome);
        // If the select did not finish during the drain, the expectation above fails and the
        // sentinel {99, -1} is returned, so the caller never reads an empty optional.
        return outcome.value_or(std::pair<std::size_t, int>{99, -1});
    }

    boost::asio::io_context io;
    std::vector<UnboundedSender<int>> senders;
    std::vector<Receiver<int>> receivers;
};

struct StartCase {
    std::string name;
    std::set<int> ready;
    // The value the scripted generator returns. The start is that value modulo the number of
    // sources, which is 3.
    std::uint32_t generated;
    std::size_t winner;
};

void PrintTo(const StartCase& c, std::ostream* out) {
    *out << c.name;
}

class SelectStartTest : public SelectFixture, public ::testing::WithParamInterface<StartCase> {};

// The generator picks the source polled first; from there the sources are examined in rotation.
TEST_P(SelectStartTest, FirstReadySourceFromRandomStartWins) {
    const auto& param = GetParam();
    fill(param.ready);
    // ScriptedRng hands out its listed values in order, one per select.
    test_support::ScriptedRng rng({param.generated});
    auto [winner, item] = select_once(rng);
    EXPECT_EQ(winner, param.winner);
    EXPECT_EQ(item, static_cast<int>(param.winner) * 10);
    // Only the winner was consumed.
    for (int i : param.ready) {
        if (static_cast<std::size_t>(i) != param.winner) {
            // Each ready channel that lost still holds its own item i * 10.
            EXPECT_EQ(receivers[i].try_receive(), i * 10) << "source " << i;
        }
    }
}

// Traced cases: 4 % 3 = 1, so channel 1 wins. A start of 1 with only {0, 2} ready skips to 2. A
// start of 2 with only {0, 1} ready wraps to 0. A start of 2 with only 1 ready goes 2, then 0,
// then 1.
INSTANTIATE_TEST_SUITE_P(Cases, SelectStartTest,
                         ::testing::Values(StartCase{"AllReadyStartAt0", {0, 1, 2}, 0, 0},
                                           StartCase{"AllReadyStartAt1", {0, 1, 2}, 1, 1},
                                           StartCase{"AllReadyStartAt2", {0, 1, 2}, 2, 2},
                                           StartCase{"StartWrapsModuloCount", {0, 1, 2}, 4, 1},
                                           StartCase{"SkipsToNextReady", {0, 2}, 1, 2},
                                           StartCase{"WrapsAroundToFirst", {0, 1}, 2, 0},
                                           StartCase{"OnlyOneReady", {1}, 2, 1}),
                         [](const auto& info) { return info.param.name; });

// Over successive waits the start follows the generator, so with every source ready each one gets its turn.
TEST_F(SelectFixture, StartRotatesWithGenerator) {
    // Six scripted starts give six rounds. Items left over from earlier rounds do not matter,
    // because the start alone picks the winner when every source is ready.
    test_support::ScriptedRng rng({0, 1, 2, 0, 1, 2});
    std::vector<std::size_t> winners;
    for (int round = 0; round < 6; ++round) {
        fill({0, 1, 2});
        winners.push_back(select_once(rng).first);
    }
    EXPECT_THAT(winners, ::testing::ElementsAre(0, 1, 2, 0, 1, 2));
}

TEST_F(SelectFixture, WaitsUntilASourceBecomesReady) {
    test_support::ScriptedRng rng({0});
    std::optional<std::size_t> winner;
    auto run = [](test_support::ScriptedRng& rng, std::vector<Receiver<int>>& rx,
                  std::optional<std::size_t>& out) -> awaitable<void> {
        auto first = co_await select(rng, receive_from(rx[0]), receive_from(rx[1]), receive_from(rx[2]));
        out = first.index();
    };
    boost::asio::co_spawn(io, run(rng, receivers, winner), boost::asio::detached);
    test_support::drain(io);
    // No channel holds an item yet, so the select stays suspended.
    EXPECT_FALSE(winner);
    fill({2});
    test_support::drain(io);
    EXPECT_EQ(winner, 2u);
    // The registrations of the losing receives are gone with the select.
    fill({0, 1});
    // Items sent after the select ended stay in channels 0 and 1 for try_receive, rather than
    // being taken by the abandoned receives.
    EXPECT_EQ(receivers[0].try_receive(), 0);
    EXPECT_EQ(receivers[1].try_receive(), 10);
}

TEST_F(SelectFixture, ClosedChannelIsReadyWithNothing) {
    test_support::ScriptedRng rng({0});
    // Moving over slot 1 destroys channel 1's only sender, which closes that channel. Channel 0
    // stays open, because its sender now lives in slot 1.
    senders[1] = std::move(senders[0]);  // drops channel 1's only sender
    auto [winner, item] = select_once(rng);
    // With start 0, channel 0 is open but empty, so the closed channel 1 is the first source that
    // is ready and wins with no item.
    EXPECT_EQ(winner, 1u);
    EXPECT_EQ(item, -1);
}

// With `item_from`, a closed channel drops out of the wait, which goes on for the other sources; an open one
// gives its item itself.
TEST_F(SelectFixture, ClosedChannelDropsOutOfItemWait) {
    Notify wake;
    { auto closing = std::move(senders[0]); }
    std::vector<std::pair<std::size_t, int>> outcomes;
    auto run = [](std::vector<Receiver<int>>& rx, Notify wake,
                  std::vector<std::pair<std::size_t, int>>& out) -> awaitable<void> {
        for (int i = 0; i < 2; ++i) {
            auto first = co_await select_in_order(item_from(rx[0]), item_from(rx[1]), notified(wake));
            // Index 1 carries channel 1's item. Index 2, the notification, has no item and is
            // recorded as -1.
            out.emplace_back(first.index(), first.index() == 1 ? std::get<1>(first) : -1);
        }
    };
    boost::asio::co_spawn(io, run(receivers, wake, outcomes), boost::asio::detached);
    test_support::drain(io);
    // The closed channel does not end an item_from wait, so nothing has finished.
    EXPECT_TRUE(outcomes.empty());
    fill({1});
    test_support::drain(io);
    wake.notify_one();
    test_support::drain(io);
    // The first round takes 10 from channel 1. In the second, channel 0 is still closed and
    // channel 1 is empty, so only the notification ends the wait.
    EXPECT_THAT(outcomes, ::testing::ElementsAre(std::pair<std::size_t, int>{1, 10},
                                                 std::pair<std::size_t, int>{2, -1}));
}

// The listed order is a priority: the first ready source wins, however many others are ready.
TEST(SelectInOrder, FirstReadyInListedOrderWins) {
    boost::asio::io_context io;
    Notify first;
    Notify second;
    CancellationToken token;
    second.notify_one();
    // Before the select, `second` holds a permit and the token is cancelled, while `first` has
    // nothing. Listed order makes `second`, at index 1, win over the cancelled token at index 2.
    token.cancel();
    std::vector<std::size_t> winners;
    auto run = [&]() -> awaitable<void> {
        auto result = co_await select_in_order(notified(first), notified(second), cancelled(token));
        winners.push_back(result.index());
        // `second`'s permit was the one taken; the token, a losing source, is still ready.
        result = co_await select_in_order(notified(first), notified(second), cancelled(token));
        winners.push_back(result.index());
    };
    boost::asio::co_spawn(io, run(), boost::asio::detached);
    test_support::drain(io);
    EXPECT_THAT(winners, ::testing::ElementsAre(1, 2));
}

TEST(SelectTimer, PastDeadlineIsReadyAndLaterOneWaits) {
    boost::asio::io_context io;
    Notify wake;
    std::vector<std::size_t> winners;
    auto run = [&]() -> awaitable<void> {
        // A deadline of now is already due and `wake` has no permit, so the timer at index 1 wins.
        auto past = co_await select_in_order(notified(wake), timer_at(std::chrono::steady_clock::now()));
        winners.push_back(past.index());
        wake.notify_one();
        // `wake` was notified with no waiter, so it holds a permit. The one-hour timer is not due,
        // so the notification at index 1 wins.
        auto later = co_await select_in_order(timer_after(std::chrono::hours(1)), notified(wake));
        winners.push_back(later.index());
    };
    boost::asio::co_spawn(io, run(), boost::asio::detached);
    test_support::drain(io);
    EXPECT_THAT(winners, ::testing::ElementsAre(1, 1));
}

TEST(SelectTimer, ShortTimerWinsOverIdleSources) {
    auto body = []() -> awaitable<std::size_t> {
        CancellationToken token;
        Notify idle;
        auto first =
            co_await select(cancelled(token), notified(idle), timer_after(std::chrono::milliseconds(2)));
        co_return first.index();
    };
    EXPECT_EQ(test_support::run_in_pool(body()), 2u);
}

TEST(Sleep, CancelledSleepReturnsEarly) {
    auto body = []() -> awaitable<bool> {
        CancellationToken token;
        // Whether the cancel lands before or during the sleep, sleep_for returns false long before
        // the hour is up.
        std::jthread canceller([token] { token.cancel(); });
        const bool slept = co_await sleep_for(token, std::chrono::hours(1));
        canceller.join();
        co_return slept;
    };
    EXPECT_FALSE(test_support::run_in_pool(body()));
}

TEST(Sleep, UncancelledSleepRunsToItsEnd) {
    auto body = []() -> awaitable<bool> {
        CancellationToken token;
        const auto start = std::chrono::steady_clock::now();
        const bool slept = co_await sleep_for(token, std::chrono::milliseconds(2));
        // The sleep must report true and must have lasted at least its 2 ms.
        co_return slept&& std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(2);
    };
    EXPECT_TRUE(test_support::run_in_pool(body()));
}

TEST(Sleep, AlreadyCancelledTokenWinsOverPastDeadline) {
    auto body = []() -> awaitable<bool> {
        CancellationToken token;
        token.cancel();
        // The token is already cancelled and the deadline has already passed. The cancellation
        // takes precedence, so the sleep returns false.
        co_return co_await sleep_until(token, std::chrono::steady_clock::now() - std::chrono::seconds(1));
    };
    EXPECT_FALSE(test_support::run_in_pool(body()));
}

}  // namespace
}  // namespace select_test
}  // namespace vandrel::async
