/*
 * Tests `CancellationToken`: copies share one cancellation state, and `child()` creates a
 * descendant that ancestors cancel but that never cancels upward. The awaitable `cancelled()`
 * resumes waiters once cancelled, including when a foreign thread cancels while tasks wait on
 * several pool threads. A wait that loses a race must be dropped cleanly, whether it loses an asio
 * `||`, a `select_in_order`, or dies with a destroyed io_context, so that a later `cancel()` finds
 * nothing stale. Single-threaded tests step the io_context with `drain`.
 */
#include "async/cancellation.hpp"
#include "async/channel.hpp"
#include "async/select.hpp"
#include "async/task_tracker.hpp"
#include "async_test_support.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <atomic>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace vandrel::async {
namespace cancellation_test {
namespace {

using boost::asio::awaitable;

// root, a clone of root, child of root, a clone of that child, and a grandchild (child of the child).
enum Member { Root, RootClone, Child, ChildClone, Grandchild, MemberCount };

struct Family {
    // Members are initialized in declaration order, so `child` exists before `child_clone` and
    // `grandchild` read it. Reordering the fields would have them read an uninitialized token.
    Family() : clone(root), child(root.child()), child_clone(child), grandchild(child.child()) {}

    // Maps a `Member` to its token through an array built in enum order, so the enum and this list
    // must stay aligned.
    const CancellationToken& operator[](Member m) const {
        const std::array<const CancellationToken*, MemberCount> members{&root, &clone, &child, &child_clone,
                                                                        &grandchild};
        return *members[m];
    }

    CancellationToken root;
    CancellationToken clone;
    CancellationToken child;
    CancellationToken child_clone;
    CancellationToken grandchild;
};

struct CancelCase {
    std::string name;
    Member cancelled_member;
    // `expected[m]` is whether member m should report cancelled after only `cancelled_member` is
    // cancelled.
    std::array<bool, MemberCount> expected;
};

void PrintTo(const CancelCase& c, std::ostream* out) {
    *out << c.name;
}

class TokenFamilyTest : public ::testing::TestWithParam<CancelCase> {};

TEST_P(TokenFamilyTest, CancellationReachesClonesAndDescendantsOnly) {
    const auto& param = GetParam();
    Family family;
    family[param.cancelled_member].cancel();
    for (int m = 0; m < MemberCount; ++m) {
        // The member index is streamed so a failure shows which token disagreed.
        EXPECT_EQ(family[static_cast<Member>(m)].is_cancelled(), param.expected[m]) << "member " << m;
    }
}

// Cancelling a clone is the same as cancelling its original. Cancellation flows to descendants and
// never to parents: cancelling Child leaves Root and RootClone uncancelled.
INSTANTIATE_TEST_SUITE_P(
    Cases, TokenFamilyTest,
    ::testing::Values(CancelCase{"Root", Root, {true, true, true, true, true}},
                      CancelCase{"RootClone", RootClone, {true, true, true, true, true}},
                      CancelCase{"Child", Child, {false, false, true, true, true}},
                      CancelCase{"ChildClone", ChildClone, {false, false, true, true, true}},
                      CancelCase{"Grandchild", Grandchild, {false, false, false, false, true}}),
    [](const auto& info) { return info.param.name; });

// A child created after its parent was cancelled is cancelled from the start.
TEST(CancellationToken, ChildOfCancelledTokenStartsCancelled) {
    CancellationToken root;
    root.cancel();
    EXPECT_TRUE(root.child().is_cancelled());
}

TEST(CancellationToken, GrandchildHearsRootAfterMiddleChildIsDropped) {
    CancellationToken root;
    // The middle child is a temporary destroyed at the end of this statement, yet the grandchild
    // stays linked to root.
    auto grandchild = root.child().child();
    root.cancel();
    EXPECT_TRUE(grandchild.is_cancelled());
}

// Dropping every handle to the parent neither cancels the child nor stops it from being cancelled
// itself.
TEST(CancellationToken, ChildOutlivesDroppedParentHandles) {
    std::optional<CancellationToken> root(std::in_place);
    auto child = root->child();
    root.reset();
    EXPECT_FALSE(child.is_cancelled());
    child.cancel();
    EXPECT_TRUE(child.is_cancelled());
}

TEST(CancellationToken, AlreadyCancelledWaitCompletesAtOnce) {
    boost::asio::io_context io;
    CancellationToken token;
    token.cancel();
    bool done = false;
    auto waiter = [&]() -> awaitable<void> {
        co_await token.cancelled();
        done = true;
    };
    boost::asio::co_spawn(io, waiter(), boost::asio::detached);
    // One drain is enough: a wait on an already cancelled token does not suspend for later work.
    test_support::drain(io);
    EXPECT_TRUE(done);
}

TEST(CancellationToken, WaitEndsOnlyWhenCancelled) {
    boost::asio::io_context io;
    CancellationToken root;
    auto child = root.child();
    bool done = false;
    auto waiter = [&]() -> awaitable<void> {
        co_await child.cancelled();
        done = true;
    };
    boost::asio::co_spawn(io, waiter(), boost::asio::detached);
    // After the first drain the waiter is still suspended; only the ancestor's cancel lets the
    // second drain finish it.
    test_support::drain(io);
    EXPECT_FALSE(done);
    root.cancel();
    test_support::drain(io);
    EXPECT_TRUE(done);
}

// Takes the token by value so each coroutine frame owns a handle that outlives the spawning scope.
awaitable<void> count_when_cancelled(CancellationToken token, std::shared_ptr<std::atomic<int>> woken) {
    co_await token.cancelled();
    ++*woken;
}

// A thread outside the runtime cancels while tasks on several worker threads wait on the root, on clones
// and on children.
TEST(CancellationToken, CancelFromForeignThreadWakesWaitersOnPool) {
    // Twenty waiters each on root, a clone and a grandchild, so 60 wakeups are expected.
    constexpr int waiters_per_kind = 20;
    auto body = []() -> awaitable<int> {
        auto executor = co_await boost::asio::this_coro::executor;
        CancellationToken root;
        TaskTracker tracker;
        auto woken = std::make_shared<std::atomic<int>>(0);
        const std::vector<CancellationToken> tokens{root, root.child(), root.child().child()};
        for (int i = 0; i < waiters_per_kind; ++i) {
            for (const auto& token : tokens) {
                tracker.spawn(executor, count_when_cancelled(token, woken));
            }
        }
        tracker.close();
        // Cancels from a thread outside the pool through a copy of root, so wakeups must cross
        // threads.
        std::jthread signal_listener([root] { root.cancel(); });
        // Resumes once the tracked waiters have ended, so every count is in before `woken` is
        // read.
        co_await tracker.wait();
        signal_listener.join();
        co_return woken->load();
    };
    EXPECT_EQ(test_support::run_in_pool(body()), 3 * waiters_per_kind);
}

// A wait that loses an asio `||` is cancelled through its slot; without that the operator would never return.
TEST(CancellationToken, WaitLosingAwaitableOperatorIsAbandoned) {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::io_context io;
    CancellationToken token;
    std::optional<std::size_t> winner;
    auto race = [&]() -> awaitable<void> {
        // `yield_now` completes first, giving index 1. The `||` operator then cancels the token
        // wait through its cancellation slot.
        auto result = co_await (token.cancelled() || test_support::yield_now());
        winner = result.index();
    };
    boost::asio::co_spawn(io, race(), boost::asio::detached);
    test_support::drain(io);
    EXPECT_EQ(winner, 1u);
    token.cancel();  // the abandoned wait must be gone from the token
    EXPECT_TRUE(token.is_cancelled());
}

TEST(CancellationToken, WaitLosingSelectLeavesNoTrace) {
    boost::asio::io_context io;
    CancellationToken token;
    // A value is sent before the select starts, so the receive is ready on the first poll.
    auto channel_pair = unbounded_channel<int>();
    auto& rx = channel_pair.second;
    ASSERT_TRUE(channel_pair.first.send(7));
    std::optional<int> received;
    auto race = [&]() -> awaitable<void> {
        // `select_in_order` tries its sources in argument order; the token is not cancelled, so
        // alternative 1 carries the received value.
        auto result = co_await select_in_order(cancelled(token), receive_from(rx));
        received = std::get<1>(result).value_or(-1);
    };
    boost::asio::co_spawn(io, race(), boost::asio::detached);
    test_support::drain(io);
    EXPECT_EQ(received, 7);
    // Cancelling after the select has returned must not reach the dropped wait.
    token.cancel();
}

// A task suspended on a token that is never cancelled is destroyed with its executor; its frame (and whatever
// it holds) is released, and a later cancel does not reach into the freed frame.
TEST(CancellationToken, WaitOfDestroyedTaskIsReleased) {
    CancellationToken token;
    // `sentinel` is moved into the coroutine frame, so `watch` expires only when that frame is
    // destroyed.
    auto sentinel = std::make_shared<int>(0);
    std::weak_ptr<int> watch = sentinel;
    {
        boost::asio::io_context io;
        auto waiter = [](CancellationToken t, std::shared_ptr<int> held) -> awaitable<void> {
            co_await t.cancelled();
            ++*held;
        };
        boost::asio::co_spawn(io, waiter(token, std::move(sentinel)), boost::asio::detached);
        test_support::drain(io);
        EXPECT_FALSE(watch.expired());
    }
    // Destroying the io_context destroyed the suspended frame and released what it held.
    EXPECT_TRUE(watch.expired());
    // The token must no longer refer to the freed frame's wait.
    token.cancel();
}

}  // namespace
}  // namespace cancellation_test
}  // namespace vandrel::async
