/*
 * Tests an asynchronous reader-writer lock that guards a value. Fixture tasks take the lock on one
 * io_context, log what they saw, and then move their guard into `holders` under their name, so the
 * lock stays held after the coroutine ends. `release` erases that entry, which drops the guard,
 * and then drains, so tasks waiting for the lock run before the test checks the log. The tests
 * cover shared readers, the exclusive writer, a waiting writer blocking later readers, a cancelled
 * writer letting queued readers in, and a consistency check across pool threads.
 */
#include "async/rw_lock.hpp"
#include "async/cancellation.hpp"
#include "async/task_tracker.hpp"
#include "async/with_cancellation.hpp"
#include "async_test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vandrel::async {
namespace rw_lock_test {
namespace {

using boost::asio::awaitable;

// Tasks that take the lock, record what they saw, and hold it until released.
struct RwLockFixture : ::testing::Test {
    // Each name has one Holder, with the guard of whichever kind that task took. Destroying the
    // Holder releases that hold.
    struct Holder {
        std::optional<ReadGuard<std::string>> read;
        std::optional<WriteGuard<std::string>> write;
    };

    void start_reader(const std::string& name) {
        auto reader = [](RwLock<std::string> lock, std::string name, RwLockFixture& f) -> awaitable<void> {
            auto guard = co_await lock.read();
            f.log.push_back(name + " read " + *guard);
            // Parking the guard here keeps the read lock held after the coroutine returns. Without
            // this step the guard would be released as soon as the task ended.
            f.holders[name].read.emplace(std::move(guard));
        };
        boost::asio::co_spawn(io, reader(lock, name, *this), boost::asio::detached);
    }

    void start_writer(const std::string& name) {
        auto writer = [](RwLock<std::string> lock, std::string name, RwLockFixture& f) -> awaitable<void> {
            auto guard = co_await lock.write();
            *guard = name;
            f.log.push_back(name + " wrote");
            // The writer has already stored its own name in the value, which is what later readers
            // log, for example "r3 read w".
            f.holders[name].write.emplace(std::move(guard));
        };
        boost::asio::co_spawn(io, writer(lock, name, *this), boost::asio::detached);
    }

    void release(const std::string& name) {
        // Erasing the entry destroys its guard. The drain afterwards lets any task waiting for the
        // lock take it before the caller inspects the log.
        holders.erase(name);
        test_support::drain(io);
    }

    boost::asio::io_context io;
    RwLock<std::string> lock{std::string("initial")};
    std::vector<std::string> log;
    std::map<std::string, Holder> holders;
};

TEST_F(RwLockFixture, ReadersShareWriterExcludes) {
    start_reader("r1");
    start_reader("r2");
    test_support::drain(io);
    EXPECT_THAT(log, ::testing::ElementsAre("r1 read initial", "r2 read initial"));
    // Two readers hold the lock, so an immediate write attempt fails.
    EXPECT_FALSE(lock.try_write());

    start_writer("w");
    test_support::drain(io);
    EXPECT_EQ(log.size(), 2u);
    release("r1");
    // The writer still waits, because r2 is inside.
    EXPECT_EQ(log.size(), 2u);
    release("r2");
    EXPECT_EQ(log.back(), "w wrote");
    // While the writer holds the lock, neither a read nor a write can be taken at once.
    EXPECT_FALSE(lock.try_read());
    EXPECT_FALSE(lock.try_write());

    start_reader("r3");
    test_support::drain(io);
    EXPECT_EQ(log.back(), "w wrote");
    release("w");
    EXPECT_EQ(log.back(), "r3 read w");
}

// A reader arriving while a writer waits queues behind it, so readers that keep coming cannot starve writers.
TEST_F(RwLockFixture, WaitingWriterGoesBeforeLaterReaders) {
    start_reader("r1");
    test_support::drain(io);
    start_writer("w");
    test_support::drain(io);
    start_reader("r2");
    test_support::drain(io);
    // Only a reader is inside, yet try_read fails, because a writer is waiting. This ordering is
    // what keeps a steady flow of readers from starving writers.
    EXPECT_FALSE(lock.try_read());
    EXPECT_THAT(log, ::testing::ElementsAre("r1 read initial"));
    release("r1");
    EXPECT_THAT(log, ::testing::ElementsAre("r1 read initial", "w wrote"));
    release("w");
    EXPECT_THAT(log, ::testing::ElementsAre("r1 read initial", "w wrote", "r2 read w"));
}

// When the waiting writer gives up, the readers queued behind it join the reader already inside.
TEST_F(RwLockFixture, AbandonedWriterLetsQueuedReadersIn) {
    start_reader("r1");
    test_support::drain(io);
    CancellationToken token;
    std::optional<bool> wrote;
    auto writer = [](RwLock<std::string> lock, CancellationToken t,
                     std::optional<bool>& out) -> awaitable<void> {
        // If the token fires before the lock is granted, with_cancellation gives an empty result
        // and the task records false.
        auto guard = co_await with_cancellation(t, lock.write());
        out = guard.has_value();
    };
    boost::asio::co_spawn(io, writer(lock, token, wrote), boost::asio::detached);
    test_support::drain(io);
    start_reader("r2");
    test_support::drain(io);
    // r2 is queued behind the waiting writer, so only r1 has logged.
    EXPECT_EQ(log.size(), 1u);

    token.cancel();
    test_support::drain(io);
    EXPECT_EQ(wrote, false);
    // Once the writer gives up, r2 joins r1 as a reader without waiting for r1 to release.
    EXPECT_THAT(log, ::testing::ElementsAre("r1 read initial", "r2 read initial"));
    release("r1");
    release("r2");
    // Both readers are released and the writer is gone, so the lock is free.
    EXPECT_TRUE(lock.try_write());
}

// Read-modify-write with a suspension in between, from many tasks on several threads: lost updates or two
// writers inside at once would show in the count, a reader seeing a half-done update in the pair.
struct Pair {
    int first = 0;
    int second = 0;
};

// Reads `first`, suspends while still holding the write guard, then writes seen + 1 into both
// fields. If another writer got in during the suspension, both would see the same value (say 5),
// both would store 6, and the final count would fall short.
awaitable<void> increment(RwLock<Pair> lock, int times) {
    for (int i = 0; i < times; ++i) {
        auto guard = co_await lock.write();
        const int seen = guard->first;
        co_await test_support::yield_now();
        guard->first = seen + 1;
        guard->second = seen + 1;
    }
}

// Reads `first`, suspends while holding the read guard, then compares `second`. A writer inside at
// the same time could change one field between the two reads, and such a mismatch is counted in
// `torn`. The counter is atomic because the tasks run on several threads.
awaitable<void> check_consistent(RwLock<Pair> lock, int times, std::shared_ptr<std::atomic<int>> torn) {
    for (int i = 0; i < times; ++i) {
        auto guard = co_await lock.read();
        const int first = guard->first;
        co_await test_support::yield_now();
        if (guard->second != first) {
            ++*torn;
        }
    }
}

TEST(RwLock, WritersAndReadersOnPoolStayConsistent) {
    constexpr int writers = 8;
    constexpr int per_writer = 200;
    auto body = []() -> awaitable<bool> {
        auto executor = co_await boost::asio::this_coro::executor;
        RwLock<Pair> lock;
        TaskTracker tracker;
        auto torn = std::make_shared<std::atomic<int>>(0);
        for (int i = 0; i < writers; ++i) {
            tracker.spawn(executor, increment(lock, per_writer));
            tracker.spawn(executor, check_consistent(lock, per_writer, torn));
        }
        // The final read is taken only after the tracker's wait returns. With 8 writers of 200
        // increments each, both fields must end at 1600, and no reader may have seen a torn pair.
        tracker.close();
        co_await tracker.wait();
        auto guard = co_await lock.read();
        co_return guard->first == writers* per_writer && guard->second == writers* per_writer&&* torn == 0;
    };
    EXPECT_TRUE(test_support::run_in_pool(body()));
}

}  // namespace
}  // namespace rw_lock_test
}  // namespace vandrel::async
