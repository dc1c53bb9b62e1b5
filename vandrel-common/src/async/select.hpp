#pragma once

// Waiting for whichever of several sources is ready first:
//
//     auto first = co_await select(rng, receive_from(rx), notified(wake), cancelled(token), timer_at(tick));
//     switch (first.index()) { ... std::get<0>(first) ... }
//
// Sources are polled one after another; the first that is ready is taken and the others are left untouched
// (an item waiting in a losing channel stays in that channel, a losing notify keeps its permit). `select`
// starts each round of polling at a randomly chosen source so that a busy source cannot starve the others;
// `select_in_order` always starts at the first one, for waits where the listed order is a priority.

#include "async/waker.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstddef>
#include <optional>
#include <random>
#include <tuple>
#include <utility>
#include <variant>

namespace vandrel::async {

// One alternative per source, in the listed order, even when two sources yield the same type.
template <SelectSource... Sources>
using SelectResult = std::variant<typename Sources::value_type...>;

namespace detail {

template <std::size_t I, class Result, class Tuple>
bool poll_into(Tuple& sources, PollContext& context, std::optional<Result>& result) {
    auto value = std::get<I>(sources).poll(context);
    if (!value) {
        return false;
    }
    result.emplace(std::in_place_index<I>, std::move(*value));
    return true;
}

template <class Result, class Tuple, std::size_t... I>
std::optional<Result> poll_index(Tuple& sources, std::size_t index, PollContext& context,
                                 std::index_sequence<I...> /*unused*/) {
    std::optional<Result> result;
    (void)((index == I && poll_into<I>(sources, context, result)) || ...);
    return result;
}

// `pick_start(count)` chooses the source polled first in each round.
template <class PickStart, SelectSource... Sources>
boost::asio::awaitable<SelectResult<Sources...>> select_with(PickStart pick_start, Sources... sources) {
    using Result = SelectResult<Sources...>;
    constexpr std::size_t count = sizeof...(Sources);
    // The sources stay in this frame until the select ends, so a losing source withdraws its registration
    // (and hands back what was reserved for it) when the frame goes, also when the select itself is
    // abandoned.
    auto polled = std::forward_as_tuple(sources...);
    // Kept out of the braced initialiser below: g++ 12 mishandles temporaries next to a `co_await` there.
    auto executor = co_await boost::asio::this_coro::executor;
    PollContext context{std::make_shared<Waker>(), std::move(executor)};
    for (;;) {
        const std::size_t start = pick_start(count);
        for (std::size_t step = 0; step < count; ++step) {
            auto result = poll_index<Result>(polled, (start + step) % count, context,
                                             std::index_sequence_for<Sources...>{});
            if (result) {
                co_return std::move(*result);
            }
        }
        co_await context.waker->wait();
        context.waker->reset();
    }
}

template <std::uniform_random_bit_generator Rng>
std::size_t pick_from(Rng& rng, std::size_t count) {
    return static_cast<std::size_t>((rng() - Rng::min()) % count);
}

std::size_t pick_from_thread_rng(std::size_t count);

}  // namespace detail

// The first source polled in each round is the generator's next output modulo the number of sources. The
// generator is used across suspensions and must outlive the select.
template <std::uniform_random_bit_generator Rng, SelectSource... Sources>
boost::asio::awaitable<SelectResult<Sources...>> select(Rng& rng, Sources... sources) {
    static_assert(sizeof...(Sources) > 0, "select needs at least one source");
    auto pick_start = [&rng](std::size_t count) { return detail::pick_from(rng, count); };
    return detail::select_with(pick_start, std::move(sources)...);
}

// As above, with a generator private to the polling thread.
template <SelectSource... Sources>
boost::asio::awaitable<SelectResult<Sources...>> select(Sources... sources) {
    static_assert(sizeof...(Sources) > 0, "select needs at least one source");
    return detail::select_with(&detail::pick_from_thread_rng, std::move(sources)...);
}

template <SelectSource... Sources>
boost::asio::awaitable<SelectResult<Sources...>> select_in_order(Sources... sources) {
    static_assert(sizeof...(Sources) > 0, "select_in_order needs at least one source");
    auto pick_start = [](std::size_t /*count*/) -> std::size_t { return 0; };
    return detail::select_with(pick_start, std::move(sources)...);
}

}  // namespace vandrel::async
