#pragma once

// Calls into libraries that block (an HTTPS exchange, a D-Bus call) run on a thread of their own, so that no
// thread of the runtime ever waits inside them; the calling task waits for the result like for any other
// event.

#include "async/cancellation.hpp"
#include "async/oneshot.hpp"
#include "async/select.hpp"

#include <boost/asio/awaitable.hpp>

#include <exception>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

namespace vandrel::async {

namespace detail {

template <class R>
using BlockingOutcome = std::variant<R, std::exception_ptr>;

template <class F>
oneshot::Receiver<BlockingOutcome<std::invoke_result_t<F&>>> start_blocking(F work) {
    using R = std::invoke_result_t<F&>;
    auto [sender, receiver] = oneshot::channel<BlockingOutcome<R>>();
    // The thread owns the work and everything it captured: it may outlive a caller that stopped waiting.
    std::thread([held = std::optional<F>(std::move(work)), sender = std::move(sender)]() mutable {
        std::optional<BlockingOutcome<R>> outcome;
        try {
            outcome.emplace(std::in_place_index<0>, (*held)());
        } catch (...) {
            outcome.emplace(std::in_place_index<1>, std::current_exception());
        }
        // What the work holds goes before the result is reported, so that nothing of it outlives the wait.
        held.reset();
        (void)sender.send(std::move(*outcome));
    }).detach();
    return std::move(receiver);
}

template <class R>
R unpack_blocking(oneshot::ReceiveResult<BlockingOutcome<R>> received) {
    if (!received) {
        throw std::runtime_error("blocking call ended without a result");
    }
    if (received->index() == 1) {
        std::rethrow_exception(std::get<1>(*received));
    }
    return std::move(std::get<0>(*received));
}

}  // namespace detail

// Runs `work` on a new thread and waits for its result; an exception it throws is rethrown here.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(F work) {
    using R = std::invoke_result_t<F&>;
    auto receiver = detail::start_blocking(std::move(work));
    auto received = co_await receiver.receive();
    co_return detail::unpack_blocking<R>(std::move(received));
}

// Runs `work` on a new thread until it ends or `token` is cancelled. On cancellation `interrupt` is called
// from the waiting task and the result is still waited for, so the work must then end promptly (it owns what
// `interrupt` touches, typically through a shared state). The result is returned in both cases: the work
// tells itself whether it was cut short.
template <class F, class I>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(F work, CancellationToken token, I interrupt) {
    using R = std::invoke_result_t<F&>;
    auto receiver = detail::start_blocking(std::move(work));
    auto first = co_await select_in_order(oneshot::receive_from(receiver), cancelled(token));
    if (first.index() == 0) {
        co_return detail::unpack_blocking<R>(std::move(std::get<0>(first)));
    }
    interrupt();
    auto received = co_await receiver.receive();
    co_return detail::unpack_blocking<R>(std::move(received));
}

// Runs `work` on a new thread; when `token` is cancelled first, stops waiting at once and returns nothing.
// The abandoned work ends on its own thread and drops its result there; use this only for work that cannot
// be interrupted and holds nothing of the caller's.
template <class F>
boost::asio::awaitable<std::optional<std::invoke_result_t<F&>>> run_blocking_abandoning(
    F work, CancellationToken token) {
    using R = std::invoke_result_t<F&>;
    auto receiver = detail::start_blocking(std::move(work));
    auto first = co_await select_in_order(oneshot::receive_from(receiver), cancelled(token));
    if (first.index() == 1) {
        co_return std::nullopt;
    }
    co_return detail::unpack_blocking<R>(std::move(std::get<0>(first)));
}

}  // namespace vandrel::async
