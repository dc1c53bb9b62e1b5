/*
 * Polling helpers for coroutine tests. eventually checks the condition, then sleeps one
 * millisecond on the async timer, up to 10000 times (at least ten seconds) before it records a
 * non-fatal failure. yield_now reposts the coroutine to its own executor, so handlers already
 * queued run first.
 */
#include "eventually.hpp"

#include "async/cancellation.hpp"
#include "async/timer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vandrel::testing {

boost::asio::awaitable<void> eventually(std::function<bool()> done, std::string what) {
    for (int i = 0; i < 10000; ++i) {
        if (done()) {
            co_return;
        }
        // Named, not a temporary in the awaited call: g++ 12 would destroy it twice.
        async::CancellationToken never_cancelled;
        const bool slept = co_await async::sleep_for(never_cancelled, std::chrono::milliseconds(1));
        (void)slept;
    }
    ADD_FAILURE() << "gave up waiting for " << what;
}

boost::asio::awaitable<void> yield_now() {
    auto executor = co_await boost::asio::this_coro::executor;
    co_await boost::asio::post(executor, boost::asio::use_awaitable);
}

}  // namespace vandrel::testing
