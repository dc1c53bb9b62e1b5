/*
 * Lets one task wake another through a shared state holding a single permit flag and a list of
 * waiting sources in arrival order. `notify_one` marks the earliest unmarked waiter and wakes it,
 * or sets the permit when every listed waiter is already marked or none is listed. A source takes
 * a mark only when polled again, and passes it on if dropped first.
 */
#include "async/notify.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

namespace vandrel::async {

namespace detail {

struct NotifyState {
    // Skips waiters already marked, so two notifications with one waiter mark it and leave the
    // permit set; since the permit is a bool, any further ones add nothing.
    void notify_one_locked() {
        auto waiting =
            std::find_if(waiters.begin(), waiters.end(), [](const auto& w) { return !w.notified; });
        if (waiting == waiters.end()) {
            permit = true;
            return;
        }
        waiting->notified = true;
        waiting->waker->wake();
    }

    std::mutex mutex;
    bool permit = false;
    // In arrival order; a notified waiter stays listed until its task takes the notification.
    std::list<NotifyWaiter> waiters;
};

namespace {

boost::asio::awaitable<void> wait_notified(NotifiedSource source) {
    co_await await_source(std::move(source));
}

}  // namespace
}  // namespace detail

Notify::Notify() : state_(std::make_shared<detail::NotifyState>()) {}

void Notify::notify_one() const {
    std::lock_guard lock(state_->mutex);
    state_->notify_one_locked();
}

boost::asio::awaitable<void> Notify::notified() const {
    return detail::wait_notified(NotifiedSource(*this));
}

NotifiedSource::NotifiedSource(NotifiedSource&& other) noexcept
    : state_(std::move(other.state_)), entry_(std::exchange(other.entry_, std::nullopt)) {}

NotifiedSource::~NotifiedSource() {
    if (!entry_) {
        return;
    }
    std::lock_guard lock(state_->mutex);
    // A mark that was never taken goes to the next unmarked waiter, or to the permit, so a source
    // that lost a select loses no notification.
    const bool handed_over = (*entry_)->notified;
    state_->waiters.erase(*entry_);
    if (handed_over) {
        state_->notify_one_locked();
    }
}

std::optional<std::monostate> NotifiedSource::poll(PollContext& context) {
    std::lock_guard lock(state_->mutex);
    // Once listed, a source becomes ready only through its own mark and never consumes the permit;
    // taking the mark also unlists it.
    if (entry_) {
        if (!(*entry_)->notified) {
            return std::nullopt;
        }
        state_->waiters.erase(*entry_);
        entry_.reset();
        return std::monostate{};
    }
    // The permit is checked only on the first poll, before the source is listed.
    if (state_->permit) {
        state_->permit = false;
        return std::monostate{};
    }
    entry_ = state_->waiters.insert(state_->waiters.end(), detail::NotifyWaiter{context.waker});
    return std::nullopt;
}

}  // namespace vandrel::async
