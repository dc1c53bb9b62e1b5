#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

namespace vandrel::async::test_support {

// Runs `task` on a pool of several threads, as the daemon does, and returns its result. A task that has not
// ended after a generous limit fails instead of blocking the whole suite; the pool is then stopped, which
// also destroys every task still suspended.
template <class T>
T run_in_pool(boost::asio::awaitable<T> task, std::size_t threads = 4) {
    boost::asio::thread_pool pool(threads);
    auto result = boost::asio::co_spawn(pool, std::move(task), boost::asio::use_future);
    const bool ended = result.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    pool.stop();
    pool.join();
    if (!ended) {
        throw std::runtime_error("task did not end");
    }
    return result.get();
}

// Runs every handler of `io` that is ready, including those they make ready, and returns once none is left.
// Restarts the context first: a context that ran out of work stops, and a plain `poll` would then do nothing.
inline void drain(boost::asio::io_context& io) {
    io.restart();
    io.poll();
}

// Lets every other ready handler of the executor run before the caller goes on.
inline boost::asio::awaitable<void> yield_now() {
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
}

// A generator that yields a fixed script of outputs in turn, so a test knows which source `select` polls
// first.
class ScriptedRng {
  public:
    using result_type = std::uint32_t;

    explicit ScriptedRng(std::vector<result_type> script) : script_(std::move(script)) {}

    static constexpr result_type min() { return 0; }
    static constexpr result_type max() { return std::numeric_limits<result_type>::max(); }
    result_type operator()() { return script_[next_++ % script_.size()]; }

  private:
    std::vector<result_type> script_;
    std::size_t next_ = 0;
};

}  // namespace vandrel::async::test_support
