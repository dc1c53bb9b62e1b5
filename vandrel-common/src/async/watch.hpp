#pragma once

// One value that a single writer keeps up to date and readers look at when it was set.
//
// `watch(initial)` gives a sender and a receiver. Every `send` replaces the value and counts as a change,
// also when the value is the same as before; a receiver that has not looked since sees one change however
// many sends came in between, and then reads only the latest value. The initial value counts as already seen.
// Once the sender is gone, a waiting receiver is told so (after it has seen the last change); a send while
// the receiver is gone has no effect.

#include "async/waker.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vandrel::async {

namespace detail {

template <class T>
struct WatchState {
    explicit WatchState(T initial) : value(std::move(initial)) {}

    std::mutex mutex;
    T value;
    std::uint64_t version = 0;
    bool sender_alive = true;
    WakerList receivers;
};

}  // namespace detail

template <class T>
class WatchSender {
  public:
    explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}
    WatchSender(WatchSender&&) noexcept = default;
    WatchSender& operator=(WatchSender&& other) noexcept {
        WatchSender old(std::move(*this));
        state_ = std::move(other.state_);
        return *this;
    }
    ~WatchSender() {
        if (!state_) {
            return;
        }
        std::lock_guard lock(state_->mutex);
        state_->sender_alive = false;
        state_->receivers.wake_all();
    }

    void send(T value) const {
        std::lock_guard lock(state_->mutex);
        state_->value = std::move(value);
        ++state_->version;
        state_->receivers.wake_all();
    }

  private:
    std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T>
class WatchChangedSource;

template <class T>
class WatchReceiver {
  public:
    explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}

    // The latest value; reading it does not count as having seen a change.
    T borrow() const {
        std::lock_guard lock(state_->mutex);
        return state_->value;
    }

  private:
    friend class WatchChangedSource<T>;
    std::shared_ptr<detail::WatchState<T>> state_;
    std::uint64_t seen_ = 0;
};

// Word-sized: with a one-byte type g++ 12 at -O2 takes the optional inside `select` for uninitialised.
enum class WatchEvent : std::uint64_t {
    // The value was set since the receiver last looked; the change is now taken as seen.
    Changed,
    // The sender is gone and every change has been seen.
    Closed,
};

// `select` source: the next `WatchEvent`.
template <class T>
class WatchChangedSource {
  public:
    using value_type = WatchEvent;

    explicit WatchChangedSource(WatchReceiver<T>& receiver) : receiver_(&receiver) {}
    WatchChangedSource(WatchChangedSource&& other) noexcept
        : receiver_(other.receiver_), entry_(std::exchange(other.entry_, std::nullopt)) {}
    WatchChangedSource& operator=(WatchChangedSource&&) = delete;
    ~WatchChangedSource() {
        if (entry_) {
            std::lock_guard lock(receiver_->state_->mutex);
            receiver_->state_->receivers.remove(*entry_);
        }
    }

    std::optional<WatchEvent> poll(PollContext& context) {
        auto& state = *receiver_->state_;
        std::lock_guard lock(state.mutex);
        if (state.version != receiver_->seen_) {
            receiver_->seen_ = state.version;
            return WatchEvent::Changed;
        }
        if (!state.sender_alive) {
            return WatchEvent::Closed;
        }
        if (!entry_) {
            entry_ = state.receivers.add(context.waker);
        }
        return std::nullopt;
    }

  private:
    WatchReceiver<T>* receiver_;
    std::optional<WakerList::Entry> entry_;
};

template <class T>
WatchChangedSource<T> changed(WatchReceiver<T>& receiver) {
    return WatchChangedSource<T>(receiver);
}

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
    auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
    return {WatchSender<T>(state), WatchReceiver<T>(state)};
}

}  // namespace vandrel::async
