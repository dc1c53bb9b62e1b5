#pragma once

// The one place where a task of the async layer is parked and resumed. Every primitive (token, tracker,
// channels, notify, lock) is a small state under a mutex that can be polled without waiting; a task that
// finds it not ready registers its `Waker` there and suspends on the waker. Whoever changes the state wakes
// the registered wakers, and the task polls again. Polling consumes nothing unless the poll reports ready,
// which is what lets `select` watch several sources and take only the winner.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/error_code.hpp>

#include <concepts>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

namespace vandrel::async {

namespace detail {

class WaitRegistry;
class AbortOnCancel;

// A suspended task: the completion handler that resumes it and the executor it resumes on.
struct ParkedTask {
    using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

    ParkedTask() = default;
    ParkedTask(Handler handler_, boost::asio::any_io_executor executor_)
        : handler(std::move(handler_)), executor(std::move(executor_)) {}
    ParkedTask(ParkedTask&& other) noexcept = default;
    // Boost 1.81's move assignment of `any_completion_handler` wraps the source instead of taking it over, so
    // only its move construction and swap are used.
    ParkedTask& operator=(ParkedTask&& other) noexcept {
        ParkedTask taken(std::move(other));
        handler.swap(taken.handler);
        std::swap(executor, taken.executor);
        return *this;
    }

    Handler handler;
    boost::asio::any_io_executor executor;
};

}  // namespace detail

// Wakes one suspended task from any thread, including threads outside the executor. A wake that comes before
// the task suspends is remembered, so the wait then completes at once.
class Waker : public std::enable_shared_from_this<Waker> {
  public:
    Waker() = default;
    Waker(const Waker&) = delete;
    Waker& operator=(const Waker&) = delete;
    ~Waker();

    // Never resumes the task inline: the task is deferred to its own executor, so callers may hold their
    // locks.
    void wake();

    // Forgets an earlier wake; called by the owning task before it polls its sources again.
    void reset();

    // Completes when woken. Ends with `operation_aborted` when the awaiting coroutine's cancellation slot
    // fires (e.g. it is a losing branch of an asio awaitable operator).
    boost::asio::awaitable<void> wait();

  private:
    friend class detail::WaitRegistry;
    friend class detail::AbortOnCancel;

    void park(detail::ParkedTask task);
    void abort();
    detail::ParkedTask unpark_locked();

    std::mutex mutex_;
    bool woken_ = false;
    // Set while a task is parked; the registry outlives its execution context so late wakes stay harmless.
    std::shared_ptr<detail::WaitRegistry> registry_;

    // Guarded by the registry's mutex.
    detail::ParkedTask parked_;
    Waker* prev_ = nullptr;
    Waker* next_ = nullptr;
    bool linked_ = false;
};

// What a source receives when polled: the waker to register and the executor of the polling task (timers need
// it).
struct PollContext {
    std::shared_ptr<Waker> waker;
    boost::asio::any_io_executor executor;
};

// Something `select` can wait on. `poll` either takes the value now (ready) or leaves the source untouched
// and makes sure the waker is woken when it may have become ready. Destroying a source withdraws its
// registration and gives back anything that was reserved for it but not taken.
template <class S>
concept SelectSource = std::move_constructible<S> && requires(S& source, PollContext& context) {
    typename S::value_type;
    { source.poll(context) } -> std::same_as<std::optional<typename S::value_type>>;
};

// Wakers registered in one primitive's state; guarded by that state's mutex.
class WakerList {
  public:
    using Entry = std::list<std::shared_ptr<Waker>>::iterator;

    Entry add(std::shared_ptr<Waker> waker) { return wakers_.insert(wakers_.end(), std::move(waker)); }
    void remove(Entry entry) { wakers_.erase(entry); }
    void wake_all() const {
        for (const auto& waker : wakers_) {
            waker->wake();
        }
    }

  private:
    std::list<std::shared_ptr<Waker>> wakers_;
};

// Waits on a single source. The source lives in this coroutine's frame, so abandoning the wait (the coroutine
// is destroyed or cancelled) withdraws the registration through the source's destructor.
template <SelectSource Source>
boost::asio::awaitable<typename Source::value_type> await_source(Source source) {
    // Kept out of the braced initialiser below: g++ 12 mishandles temporaries next to a `co_await` there.
    auto executor = co_await boost::asio::this_coro::executor;
    PollContext context{std::make_shared<Waker>(), std::move(executor)};
    for (;;) {
        if (auto value = source.poll(context)) {
            co_return std::move(*value);
        }
        co_await context.waker->wait();
        context.waker->reset();
    }
}

}  // namespace vandrel::async
