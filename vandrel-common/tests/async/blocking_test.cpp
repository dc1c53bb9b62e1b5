// Blocking calls on threads of their own: results and exceptions come back, a cancellation interrupts the
// work or abandons it, and no runtime thread waits meanwhile.

#include "async/blocking.hpp"
#include "async_test_support.hpp"

#include <boost/asio/detached.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace vandrel::async {
namespace blocking_test {
namespace {

using boost::asio::awaitable;
using test_support::run_in_pool;
using namespace std::chrono_literals;

// A gate that blocking work waits at until the test opens it.
struct Gate {
    // `opened` is guarded by the mutex, so an `open` that happens before `wait` is never lost.
    std::mutex mutex;
    std::condition_variable opened_cv;
    bool opened = false;
    void open() {
        std::lock_guard lock(mutex);
        opened = true;
        opened_cv.notify_all();
    }
    // The predicate form rechecks `opened` after every wakeup, which covers both spurious wakeups
    // and a gate that was opened before anyone waited.
    void wait() {
        std::unique_lock lock(mutex);
        opened_cv.wait(lock, [this] { return opened; });
    }
};

TEST(RunBlocking, ReturnsTheResultAndRethrowsTheException) {
    // `run_in_pool` runs the coroutine to completion and returns its value.
    auto value = run_in_pool([]() -> awaitable<int> {
        auto work = [] { return 42; };
        auto result = co_await run_blocking(work);
        co_return result;
    }());
    EXPECT_EQ(value, 42);
    // An exception thrown on the blocking thread surfaces at the `co_await` and then out of
    // `run_in_pool` as the same type.
    EXPECT_THROW(run_in_pool([]() -> awaitable<int> {
                     auto work = []() -> int { throw std::runtime_error("boom"); };
                     auto result = co_await run_blocking(work);
                     co_return result;
                 }()),
                 std::runtime_error);
}

// With a single runtime thread, a second task still runs while the work blocks.
TEST(RunBlocking, TheRuntimeThreadIsFreeWhileTheWorkBlocks) {
    auto gate = std::make_shared<Gate>();
    auto value = run_in_pool(
        [](std::shared_ptr<Gate> g) -> awaitable<int> {
            auto executor = co_await boost::asio::this_coro::executor;
            auto opener = [](std::shared_ptr<Gate> g) -> awaitable<void> {
                g->open();
                co_return;
            };
            // The opener is detached on the same single-threaded executor. It can only run if
            // `run_blocking` gives that thread back while the work waits; otherwise the work waits
            // at the gate forever and the test hangs.
            boost::asio::co_spawn(executor, opener(g), boost::asio::detached);
            auto work = [g] {
                g->wait();
                return 7;
            };
            auto result = co_await run_blocking(work);
            co_return result;
        }(gate),
        1);
    EXPECT_EQ(value, 7);
}

TEST(RunBlocking, CancellationInterruptsTheWorkAndWaitsForIt) {
    auto gate = std::make_shared<Gate>();
    CancellationToken token;
    auto value = run_in_pool([](std::shared_ptr<Gate> g, CancellationToken t) -> awaitable<int> {
        auto work = [g] {
            g->wait();
            return 1;
        };
        auto interrupt = [g] { g->open(); };
        // Cancelling before the call means `run_blocking` sees a cancelled token right away. It
        // invokes `interrupt`, which opens the gate, then still waits for the work, so its result
        // 1 is returned.
        t.cancel();
        auto result = co_await run_blocking(work, t, interrupt);
        co_return result;
    }(gate, token));
    EXPECT_EQ(value, 1);
}

TEST(RunBlocking, AbandoningReturnsAtOnceAndTheWorkEndsAlone) {
    auto gate = std::make_shared<Gate>();
    auto finished = std::make_shared<std::atomic<bool>>(false);
    CancellationToken token;
    // Already cancelled, so the abandoning variant returns an empty optional without waiting,
    // while the work stays blocked at the gate.
    token.cancel();
    auto value = run_in_pool([](std::shared_ptr<Gate> g, std::shared_ptr<std::atomic<bool>> f,
                                CancellationToken t) -> awaitable<std::optional<int>> {
        // The gate and flag are held through shared_ptr copies, so they stay alive after the
        // coroutine and the test body have let go of the work.
        auto work = [g, f] {
            g->wait();
            *f = true;
            return 1;
        };
        auto result = co_await run_blocking_abandoning(work, t);
        co_return result;
    }(gate, finished, token));
    EXPECT_FALSE(value);
    gate->open();
    // Polls for up to about ten seconds for the detached work to finish on its own once the gate
    // opens.
    for (int i = 0; i < 10000 && !*finished; ++i) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(*finished);
}

}  // namespace
}  // namespace blocking_test
}  // namespace vandrel::async
