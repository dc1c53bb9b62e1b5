/*
 * Tests with_cancellation, which awaits a task against a CancellationToken and gives an optional
 * that holds the task's value when the task ends first and is empty when the token is cancelled;
 * for a task without a value it gives a bool saying whether the task ran to its end. An exception
 * of a task that was not cancelled is rethrown to the caller. The helpers yield once before
 * returning or throwing, or wait on a one-hour asio timer and record how that wait ended in a
 * shared string. Cancellation comes from a separate coroutine that runs once the timer task
 * signals a Notify.
 */
#include "async/with_cancellation.hpp"
#include "async/cancellation.hpp"
#include "async/notify.hpp"
#include "async_test_support.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace vandrel::async {
namespace with_cancellation_test {
namespace {

using boost::asio::awaitable;

awaitable<int> answer_after_yield() {
    co_await test_support::yield_now();
    co_return 42;
}

awaitable<void> fail_after_yield() {
    co_await test_support::yield_now();
    throw std::runtime_error("handshake refused");
}

// Waits on an asio timer far in the future and records how the wait ended; tells `started` once it waits.
awaitable<std::string> long_timer_wait(std::shared_ptr<std::string> ended, Notify started = {}) {
    // One hour so the timer never expires during a test; only cancellation can end the wait.
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
    try {
        // Signals before awaiting the timer, so the canceller is started only by a task that has
        // begun running.
        started.notify_one();
        co_await timer.async_wait(boost::asio::use_awaitable);
        *ended = "expired";
    } catch (const boost::system::system_error& e) {
        *ended = e.code() == boost::asio::error::operation_aborted ? "aborted" : "failed";
        // Records the outcome first, then rethrows so with_cancellation sees the aborted wait end
        // the task.
        throw;
    }
    co_return "done";
}

awaitable<void> cancel_once_notified(Notify notify, CancellationToken token) {
    co_await notify.notified();
    token.cancel();
}

TEST(WithCancellation, TaskThatEndsFirstGivesItsValue) {
    auto body = []() -> awaitable<int> {
        CancellationToken token;
        auto result = co_await with_cancellation(token, answer_after_yield());
        co_return result.value_or(-1);
    };
    EXPECT_EQ(test_support::run_in_pool(body()), 42);
}

TEST(WithCancellation, ExceptionOfUncancelledTaskIsRethrown) {
    auto body = []() -> awaitable<std::string> {
        CancellationToken token;
        try {
            co_await with_cancellation(token, fail_after_yield());
        } catch (const std::runtime_error& e) {
            co_return e.what();
        }
        co_return "nothing thrown";
    };
    EXPECT_EQ(test_support::run_in_pool(body()), "handshake refused");
}

// The cancellation reaches the asio operation the task waits in, and the task is waited for before the
// result is given.
TEST(WithCancellation, CancellationInterruptsPendingOperation) {
    auto body = []() -> awaitable<std::string> {
        CancellationToken token;
        Notify started;
        auto ended = std::make_shared<std::string>("running");
        auto executor = co_await boost::asio::this_coro::executor;
        boost::asio::co_spawn(executor, cancel_once_notified(started, token), boost::asio::detached);
        auto result = co_await with_cancellation(token, long_timer_wait(ended, started));
        // Expected "none/aborted": the result is empty, and ended already holds "aborted", which
        // shows the inner task finished before with_cancellation returned.
        co_return (result ? *result : std::string("none")) + "/" + *ended;
    };
    EXPECT_EQ(test_support::run_in_pool(body()), "none/aborted");
}

TEST(WithCancellation, AlreadyCancelledTokenDoesNotStartTask) {
    auto body = []() -> awaitable<std::string> {
        CancellationToken token;
        token.cancel();
        auto ended = std::make_shared<std::string>("never started");
        // With the token cancelled beforehand, the timer task never runs, so ended keeps its
        // initial text.
        auto result = co_await with_cancellation(token, long_timer_wait(ended));
        co_return (result ? *result : std::string("none")) + "/" + *ended;
    };
    EXPECT_EQ(test_support::run_in_pool(body()), "none/never started");
}

TEST(WithCancellation, VoidTaskReportsWhetherItRanToEnd) {
    auto body = []() -> awaitable<std::string> {
        CancellationToken token;
        const bool finished = co_await with_cancellation(token, test_support::yield_now());
        auto cancelled_token = token.child();
        cancelled_token.cancel();
        const bool interrupted = co_await with_cancellation(cancelled_token, test_support::yield_now());
        // The first call ran to its end and gives true, the call on the cancelled child token
        // gives false, so the text is "10".
        co_return std::to_string(finished) + std::to_string(interrupted);
    };
    EXPECT_EQ(test_support::run_in_pool(body()), "10");
}

// A task suspended inside `with_cancellation` is released with its executor, the inner task too.
TEST(WithCancellation, DestroyedWithExecutorReleasesInnerTask) {
    auto ended = std::make_shared<std::string>("running");
    // A weak_ptr observes the string without keeping it alive, so expiry shows that every frame
    // holding it was destroyed.
    std::weak_ptr<std::string> watch = ended;
    {
        boost::asio::io_context io;
        CancellationToken token;
        auto outer = [](CancellationToken t, std::shared_ptr<std::string> e) -> awaitable<void> {
            co_await with_cancellation(t, long_timer_wait(std::move(e)));
        };
        // The string is moved into the outer coroutine, whose inner timer task now holds the only
        // reference.
        boost::asio::co_spawn(io, outer(token, std::move(ended)), boost::asio::detached);
        test_support::drain(io);
        EXPECT_FALSE(watch.expired());
    }
    EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace with_cancellation_test
}  // namespace vandrel::async
