#pragma once

// A single value from one task to another, typically the reply to a request: the requester keeps the receiver
// and waits on it, the sender travels with the request.

#include "async/channel_error.hpp"
#include "async/waker.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vandrel::async::oneshot {

namespace detail {

template <class T>
struct State {
    std::mutex mutex;
    std::optional<T> value;
    // Set once a value was sent or the sender was dropped without one.
    bool sender_done = false;
    bool receiver_alive = true;
    WakerList receivers;
};

}  // namespace detail

template <class T>
using ReceiveResult = boost::system::result<T, ChannelError>;

template <class T>
class Sender {
  public:
    explicit Sender(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
        Sender old(std::move(*this));
        state_ = std::move(other.state_);
        return *this;
    }
    // Without a value sent, the receiver ends with `Closed`.
    ~Sender() {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            state_->sender_done = true;
            state_->receivers.wake_all();
        }
    }

    // Fails with `Closed`, handing the value back, when the receiver is gone or a value was sent before.
    SendResult<T> send(T value) {
        std::lock_guard lock(state_->mutex);
        if (!state_->receiver_alive || state_->sender_done) {
            return send_failed(ChannelError::Closed, std::move(value));
        }
        state_->value.emplace(std::move(value));
        state_->sender_done = true;
        state_->receivers.wake_all();
        return SendResult<T>();
    }

    // True once the receiver is gone, so a reply would be thrown away.
    bool is_closed() const {
        std::lock_guard lock(state_->mutex);
        return !state_->receiver_alive;
    }

  private:
    std::shared_ptr<detail::State<T>> state_;
};

template <class T>
class ReceiveSource;

template <class T>
class Receiver {
  public:
    explicit Receiver(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        Receiver old(std::move(*this));
        state_ = std::move(other.state_);
        return *this;
    }
    ~Receiver() {
        if (!state_) {
            return;
        }
        std::optional<T> dropped;
        std::lock_guard lock(state_->mutex);
        state_->receiver_alive = false;
        dropped.swap(state_->value);
    }

    // The value, or `Closed` when the sender went without sending one (or the value was already taken).
    boost::asio::awaitable<ReceiveResult<T>> receive() { return await_source(ReceiveSource<T>(*this)); }

  private:
    friend class ReceiveSource<T>;
    std::shared_ptr<detail::State<T>> state_;
};

// `select` source for a one-shot receiver.
template <class T>
class ReceiveSource {
  public:
    using value_type = ReceiveResult<T>;

    explicit ReceiveSource(Receiver<T>& receiver) : state_(receiver.state_) {}
    ReceiveSource(ReceiveSource&& other) noexcept
        : state_(std::move(other.state_)), entry_(std::exchange(other.entry_, std::nullopt)) {}
    ReceiveSource& operator=(ReceiveSource&&) = delete;
    ~ReceiveSource() {
        if (entry_) {
            std::lock_guard lock(state_->mutex);
            state_->receivers.remove(*entry_);
        }
    }

    std::optional<ReceiveResult<T>> poll(PollContext& context) {
        std::lock_guard lock(state_->mutex);
        if (state_->value) {
            std::optional<ReceiveResult<T>> ready(std::in_place, boost::system::in_place_value,
                                                  std::move(*state_->value));
            state_->value.reset();
            return ready;
        }
        if (state_->sender_done) {
            return ReceiveResult<T>(boost::system::in_place_error, ChannelError::Closed);
        }
        if (!entry_) {
            entry_ = state_->receivers.add(context.waker);
        }
        return std::nullopt;
    }

  private:
    std::shared_ptr<detail::State<T>> state_;
    std::optional<WakerList::Entry> entry_;
};

template <class T>
ReceiveSource<T> receive_from(Receiver<T>& receiver) {
    return ReceiveSource<T>(receiver);
}

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
    auto state = std::make_shared<detail::State<T>>();
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace vandrel::async::oneshot
