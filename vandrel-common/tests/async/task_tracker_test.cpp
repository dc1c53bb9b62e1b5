/*
 * Tests a tracker that counts the coroutines it spawns on a given executor and lets its wait
 * complete only once it has been closed and the count has dropped to zero. Most tests share a
 * fixture holding an io_context, a tracker and a flag that a detached coroutine sets when the
 * tracker's wait returns. Each test drives progress by draining the io_context and checks the
 * count and the flag between drains. Tasks are held suspended on a Notify each, so the test
 * decides when each one ends. An exception escaping a task goes to a handler given at
 * construction, or to stderr when there is none.
 */
#include "async/task_tracker.hpp"
#include "async/notify.hpp"
#include "async/oneshot.hpp"
#include "async_test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace vandrel::async {
namespace task_tracker_test {
namespace {

using boost::asio::awaitable;

// Suspends until the given Notify is signalled, so a spawned task ends only when the test releases
// it.
awaitable<void> wait_for_release(Notify release) {
    co_await release.notified();
}

struct TrackerFixture : ::testing::Test {
    // Starts a coroutine that records when the tracker's wait has completed.
    void watch_wait() { boost::asio::co_spawn(io, watch(tracker, wait_done), boost::asio::detached); }

    // Takes the tracker by value, and the tests expect this copy to see the fixture's spawns and
    // close, so both must share one count.
    static awaitable<void> watch(TaskTracker tracker, std::shared_ptr<bool> done) {
        co_await tracker.wait();
        *done = true;
    }

    boost::asio::io_context io;
    TaskTracker tracker;
    // Shared so that the detached coroutine and the fixture reach the same flag.
    std::shared_ptr<bool> wait_done = std::make_shared<bool>(false);
};

TEST_F(TrackerFixture, WaitCompletesAfterCloseOnceLastTaskEnds) {
    std::vector<Notify> releases(3);
    for (const auto& release : releases) {
        tracker.spawn(io.get_executor(), wait_for_release(release));
    }
    EXPECT_EQ(tracker.len(), 3u);
    tracker.close();
    watch_wait();
    // After close, the wait stays pending while any of the three tasks remains.
    test_support::drain(io);
    EXPECT_FALSE(*wait_done);

    // Released out of order: after tasks 1 and 0 end, one task still counts and the wait must not
    // complete.
    releases[1].notify_one();
    releases[0].notify_one();
    test_support::drain(io);
    EXPECT_EQ(tracker.len(), 1u);
    EXPECT_FALSE(*wait_done);

    releases[2].notify_one();
    test_support::drain(io);
    EXPECT_TRUE(tracker.is_empty());
    EXPECT_TRUE(*wait_done);
}

TEST_F(TrackerFixture, EmptyTrackerWaitsUntilClosed) {
    watch_wait();
    test_support::drain(io);
    EXPECT_TRUE(tracker.is_empty());
    EXPECT_FALSE(*wait_done);
    // An empty tracker is not enough; the wait completes only after close.
    tracker.close();
    test_support::drain(io);
    EXPECT_TRUE(*wait_done);
}

// Counted at spawn, not when the task first runs: a wait right after spawn and close must not slip through.
TEST_F(TrackerFixture, TaskCountsBeforeItRuns) {
    Notify release;
    tracker.spawn(io.get_executor(), wait_for_release(release));
    tracker.close();
    watch_wait();
    // The count is already 1 although the io_context has not yet run the task at all.
    EXPECT_EQ(tracker.len(), 1u);
    test_support::drain(io);
    EXPECT_FALSE(*wait_done);
    release.notify_one();
    test_support::drain(io);
    EXPECT_TRUE(*wait_done);
}

awaitable<void> fail_with(std::string message) {
    co_await test_support::yield_now();
    throw std::runtime_error(message);
}

TEST_F(TrackerFixture, EscapedExceptionIsReportedAndTaskCountsAsEnded) {
    std::vector<std::string> reported;
    // The handler rethrows the stored exception only to read its message.
    TaskTracker hooked([&reported](std::exception_ptr error) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            reported.emplace_back(e.what());
        }
    });
    hooked.spawn(io.get_executor(), fail_with("nymea link lost"));
    hooked.close();
    boost::asio::co_spawn(io, watch(hooked, wait_done), boost::asio::detached);
    test_support::drain(io);
    EXPECT_THAT(reported, ::testing::ElementsAre("nymea link lost"));
    // The failed task leaves the count, so the closed tracker's wait completes.
    EXPECT_TRUE(hooked.is_empty());
    EXPECT_TRUE(*wait_done);
}

TEST_F(TrackerFixture, EscapedExceptionGoesToStderrByDefault) {
    tracker.spawn(io.get_executor(), fail_with("snapshot unreadable"));
    ::testing::internal::CaptureStderr();
    test_support::drain(io);
    EXPECT_THAT(::testing::internal::GetCapturedStderr(), ::testing::HasSubstr("snapshot unreadable"));
    EXPECT_TRUE(tracker.is_empty());
}

// A task still suspended when its executor goes away no longer counts.
TEST(TaskTracker, TaskDestroyedWithItsExecutorCountsAsEnded) {
    TaskTracker tracker;
    Notify never;
    {
        boost::asio::io_context io;
        // After the drain the task is suspended on a Notify that is never signalled, so only
        // destroying the io_context ends its frame.
        tracker.spawn(io.get_executor(), wait_for_release(never));
        test_support::drain(io);
        EXPECT_EQ(tracker.len(), 1u);
    }
    EXPECT_TRUE(tracker.is_empty());
}

awaitable<void> step_and_count(std::shared_ptr<std::atomic<int>> finished) {
    for (int i = 0; i < 5; ++i) {
        co_await test_support::yield_now();
    }
    ++*finished;
}

// Runs 200 tasks on a pool, each yielding five times before counting; the wait must return only
// after every increment, so the result is exactly 200.
TEST(TaskTracker, WaitSeesEveryTaskOfPoolFinished) {
    constexpr int task_count = 200;
    auto body = []() -> awaitable<int> {
        auto executor = co_await boost::asio::this_coro::executor;
        TaskTracker tracker;
        // Atomic because tasks finish on different pool threads.
        auto finished = std::make_shared<std::atomic<int>>(0);
        for (int i = 0; i < task_count; ++i) {
            tracker.spawn(executor, step_and_count(finished));
        }
        tracker.close();
        co_await tracker.wait();
        co_return finished->load();
    };
    EXPECT_EQ(test_support::run_in_pool(body()), task_count);
}

}  // namespace
}  // namespace task_tracker_test
}  // namespace vandrel::async
