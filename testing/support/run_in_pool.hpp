#pragma once

// Runs a task on a pool of several threads, as the daemon does, and returns its result.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstddef>
#include <future>
#include <utility>

namespace vandrel::testing {

// Generous: the limit only keeps a hanging task from blocking the whole suite.
inline constexpr std::chrono::seconds kTaskLimit{60};

// Stops and joins the pool, which also destroys every task still suspended; throws when the task did not end.
void stop_pool(boost::asio::thread_pool& pool, bool ended);

template <class T>
T run_in_pool(boost::asio::awaitable<T> task, std::size_t threads = 4) {
    boost::asio::thread_pool pool(threads);
    auto result = boost::asio::co_spawn(pool, std::move(task), boost::asio::use_future);
    stop_pool(pool, result.wait_for(kTaskLimit) == std::future_status::ready);
    return result.get();
}

}  // namespace vandrel::testing
