/*
 * Counts tracked tasks and signals when all of them have ended after `close`. A `TrackedTask` adds
 * one to the shared count when it is built and subtracts one when it is destroyed, and
 * `run_tracked` keeps it in its frame, so the count follows the frame's lifetime. Once the tracker
 * is closed and the count reaches zero, every registered waiter is woken. A `TrackerWaitSource`
 * either finds the tracker already done or registers its waker once. Exceptions escaping a task go
 * to the error hook.
 */
#include "async/task_tracker.hpp"

#include <cstdio>
#include <mutex>
#include <utility>

namespace vandrel::async {

namespace detail {

struct TrackerState {
    explicit TrackerState(TaskTracker::ErrorHook on_error_) : on_error(std::move(on_error_)) {}

    bool done_locked() const { return closed && tasks == 0; }

    mutable std::mutex mutex;
    std::size_t tasks = 0;
    bool closed = false;
    WakerList waiters;
    const TaskTracker::ErrorHook on_error;
};

namespace {

// The error is rethrown only to reach its message, which `std::exception_ptr` does not expose.
void log_to_stderr(std::exception_ptr error) {
    try {
        std::rethrow_exception(std::move(error));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tracked task ended with an exception: %s\n", e.what());
    } catch (...) {
        std::fputs("tracked task ended with an unknown exception\n", stderr);
    }
}

boost::asio::awaitable<void> wait_all_ended(TrackerWaitSource source) {
    co_await await_source(std::move(source));
}

}  // namespace

TrackedTask::TrackedTask(std::shared_ptr<TrackerState> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->tasks;
}

TrackedTask::~TrackedTask() {
    // A moved-from object has no state and was never counted on its own.
    if (!state_) {
        return;
    }
    std::lock_guard lock(state_->mutex);
    --state_->tasks;
    // Before `close`, a count of zero wakes no one; `close` does that check itself.
    if (state_->done_locked()) {
        state_->waiters.wake_all();
    }
}

void TrackedTask::report(std::exception_ptr error) const {
    state_->on_error(std::move(error));
}

// Taking `tracked` by value keeps the count up until this frame is destroyed, also when the task
// never finishes.
boost::asio::awaitable<void> run_tracked(TrackedTask tracked, boost::asio::awaitable<void> task) {
    try {
        co_await std::move(task);
    } catch (...) {
        // asio's detached completion would drop the exception without a trace.
        tracked.report(std::current_exception());
    }
}

}  // namespace detail

TaskTracker::TaskTracker() : TaskTracker(&detail::log_to_stderr) {}

// An empty hook is replaced by the stderr logger, so `report` can call `on_error` without checking
// it.
TaskTracker::TaskTracker(ErrorHook on_error)
    : state_(
          std::make_shared<detail::TrackerState>(on_error ? std::move(on_error) : &detail::log_to_stderr)) {}

void TaskTracker::close() const {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    if (state_->done_locked()) {
        state_->waiters.wake_all();
    }
}

bool TaskTracker::is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
}

std::size_t TaskTracker::len() const {
    std::lock_guard lock(state_->mutex);
    return state_->tasks;
}

boost::asio::awaitable<void> TaskTracker::wait() const {
    return detail::wait_all_ended(TrackerWaitSource(*this));
}

TrackerWaitSource::TrackerWaitSource(TrackerWaitSource&& other) noexcept
    : state_(std::move(other.state_)), entry_(std::exchange(other.entry_, std::nullopt)) {}

TrackerWaitSource::~TrackerWaitSource() {
    // Removes the registration when the wait ends or is abandoned, for example when it loses a
    // select.
    if (entry_) {
        std::lock_guard lock(state_->mutex);
        state_->waiters.remove(*entry_);
    }
}

std::optional<std::monostate> TrackerWaitSource::poll(PollContext& context) {
    std::lock_guard lock(state_->mutex);
    if (state_->done_locked()) {
        return std::monostate{};
    }
    // Registers only on the first pending poll; after a wake the entry stays and the next poll
    // checks again.
    if (!entry_) {
        entry_ = state_->waiters.add(context.waker);
    }
    return std::nullopt;
}

}  // namespace vandrel::async
