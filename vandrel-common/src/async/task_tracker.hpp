#pragma once

#include "async/waker.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

namespace vandrel::async {

namespace detail {

struct TrackerState;

// One task counted by a tracker, from its spawn until its coroutine frame is gone (it ended, or its executor
// was destroyed before it could end).
class TrackedTask {
  public:
    explicit TrackedTask(std::shared_ptr<TrackerState> state);
    TrackedTask(TrackedTask&& other) noexcept : state_(std::move(other.state_)) {}
    TrackedTask& operator=(TrackedTask&&) = delete;
    ~TrackedTask();

    void report(std::exception_ptr error) const;

  private:
    std::shared_ptr<TrackerState> state_;
};

boost::asio::awaitable<void> run_tracked(TrackedTask tracked, boost::asio::awaitable<void> task);

}  // namespace detail

// Counts the tasks started through it so that a run can wait for all of them. Copies share one tracker.
// `wait` completes once the tracker is closed and no task is left; a task may still be spawned after `close`
// and is then waited for as well.
class TaskTracker {
  public:
    // Receives what escaped a task; the task still counts as ended.
    using ErrorHook = std::function<void(std::exception_ptr)>;

    // Escaped exceptions are written to standard error.
    TaskTracker();
    explicit TaskTracker(ErrorHook on_error);

    template <class Executor>
    void spawn(const Executor& executor, boost::asio::awaitable<void> task) const {
        // Counted here, not when the task first runs, so a `wait` right after `spawn` and `close` still
        // waits.
        boost::asio::co_spawn(executor, detail::run_tracked(detail::TrackedTask(state_), std::move(task)),
                              boost::asio::detached);
    }

    void close() const;
    bool is_closed() const;
    std::size_t len() const;
    bool is_empty() const { return len() == 0; }

    boost::asio::awaitable<void> wait() const;

  private:
    friend class TrackerWaitSource;
    std::shared_ptr<detail::TrackerState> state_;
};

// `select` source: ready once the tracker is closed and empty.
class TrackerWaitSource {
  public:
    using value_type = std::monostate;

    explicit TrackerWaitSource(const TaskTracker& tracker) : state_(tracker.state_) {}
    TrackerWaitSource(TrackerWaitSource&& other) noexcept;
    TrackerWaitSource& operator=(TrackerWaitSource&&) = delete;
    ~TrackerWaitSource();

    std::optional<std::monostate> poll(PollContext& context);

  private:
    std::shared_ptr<detail::TrackerState> state_;
    std::optional<WakerList::Entry> entry_;
};

inline TrackerWaitSource all_tasks_ended(const TaskTracker& tracker) {
    return TrackerWaitSource(tracker);
}

}  // namespace vandrel::async
