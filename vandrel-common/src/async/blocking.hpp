#pragma once

// Runs a blocking call (file access with fsync, say) on a thread of its own, so that it never stalls a
// worker of the runtime; the calling task waits for the result without blocking its thread.

#include "async/oneshot.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <system_error>
#include <thread>
#include <utility>

namespace vandrel::async {

// The call's result, or none when no thread could be started for it. The call runs to its end even when
// the waiting task is gone; it must own everything it uses.
template <class T, class F>
boost::asio::awaitable<std::optional<T>> run_blocking(F call) {
    auto [sender, receiver] = oneshot::channel<T>();
    try {
        std::thread worker(
            [call = std::move(call), sender = std::move(sender)]() mutable { (void)sender.send(call()); });
        worker.detach();
    } catch (const std::system_error&) {
        co_return std::nullopt;
    }
    auto received = co_await receiver.receive();
    if (!received) {
        co_return std::nullopt;
    }
    co_return std::move(*received);
}

}  // namespace vandrel::async
