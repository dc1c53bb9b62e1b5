#pragma once

// Running any awaitable (a socket read, a request) only until a token is cancelled.

#include "async/cancellation.hpp"
#include "async/oneshot.hpp"
#include "async/select.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <variant>

namespace vandrel::async {

// `std::optional<T>` (empty when cancelled), or for an awaitable of `void`, whether it ran to its end.
template <class T>
using Cancellable = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;

namespace detail {

template <class T>
using Outcome = std::variant<std::conditional_t<std::is_void_v<T>, std::monostate, T>, std::exception_ptr>;

template <class T>
boost::asio::awaitable<void> run_reporting(boost::asio::awaitable<T> task,
                                           oneshot::Sender<Outcome<T>> report) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            (void)report.send(Outcome<T>(std::in_place_index<0>));
        } else {
            T value = co_await std::move(task);
            (void)report.send(Outcome<T>(std::in_place_index<0>, std::move(value)));
        }
    } catch (...) {
        (void)report.send(Outcome<T>(std::in_place_index<1>, std::current_exception()));
    }
}

template <class T>
Cancellable<T> unpack(Outcome<T> outcome) {
    if (outcome.index() == 1) {
        std::rethrow_exception(std::get<1>(outcome));
    }
    if constexpr (std::is_void_v<T>) {
        return true;
    } else {
        return std::move(std::get<0>(outcome));
    }
}

}  // namespace detail

// Runs `task` until it ends or `token` is cancelled, whichever comes first. On cancellation the task receives
// asio's terminal cancellation and is waited for, so nothing it refers to is released under it; the task must
// therefore honour cancellation (asio's I/O operations and this layer's waits do). A task that delivers its
// value although cancelled still delivers it, so an item it took is not lost; an exception it ends with after
// the cancellation is not reported. An exception of a task that was not cancelled is rethrown.
template <class T>
boost::asio::awaitable<Cancellable<T>> with_cancellation(CancellationToken token,
                                                         boost::asio::awaitable<T> task) {
    if (token.is_cancelled()) {
        co_return Cancellable<T>{};
    }
    // The task runs on its own strand so the cancellation reaches it serialised with its own steps, which
    // asio requires on a multi-threaded executor.
    auto executor = co_await boost::asio::this_coro::executor;
    auto strand = boost::asio::make_strand(executor);
    auto signal = std::make_shared<boost::asio::cancellation_signal>();
    auto reporting = oneshot::channel<detail::Outcome<T>>();
    // The task's coroutine keeps using the signal's slot until its very end, after it has reported; the
    // completion handler holds the signal until then.
    auto on_end = [signal](std::exception_ptr) {};
    boost::asio::co_spawn(strand, detail::run_reporting(std::move(task), std::move(reporting.first)),
                          boost::asio::bind_cancellation_slot(signal->slot(), on_end));

    auto first = co_await select_in_order(oneshot::receive_from(reporting.second), cancelled(token));
    if (first.index() == 0) {
        auto ended = std::move(std::get<0>(first));
        if (!ended) {
            co_return Cancellable<T>{};  // the task was destroyed with its executor
        }
        co_return detail::unpack<T>(std::move(*ended));
    }

    auto emit = [signal] { signal->emit(boost::asio::cancellation_type::terminal); };
    boost::asio::dispatch(strand, emit);
    auto ended = co_await reporting.second.receive();
    if (!ended || ended->index() == 1) {
        co_return Cancellable<T>{};
    }
    co_return detail::unpack<T>(std::move(*ended));
}

}  // namespace vandrel::async
