#pragma once

// Queues between tasks: many senders, usually one receiver.
//
// `channel<T>(capacity)` gives a bounded queue whose `send` waits for room; `unbounded_channel<T>()` one
// whose `send` never waits. Both ends are counted: copying a sender adds a sender, and once the last one is
// gone the receiver gets the items still queued and then `std::nullopt`. Once the last receiver is gone every
// send fails and hands its item back. (Copies of a receiver compete for the items, for the few queues that
// several tasks drain.) An item is taken out of the queue only by the receiving task itself, so a receive
// that is abandoned (a losing `select` branch, a cancelled task) never loses one.

#include "async/channel_error.hpp"
#include "async/waker.hpp"

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

namespace vandrel::async {

namespace detail {

template <class T>
struct ChannelState {
    // A bounded send that found no room waits here with its item until a receive makes room. Items move from
    // here into the queue in arrival order, so a waiting send is never overtaken by a later one.
    struct PendingSend {
        std::optional<T> item;
        std::shared_ptr<Waker> waker;
        bool delivered = false;
    };

    explicit ChannelState(std::optional<std::size_t> capacity_) : capacity(capacity_) {}

    bool has_room_locked() const { return !capacity || (items.size() < *capacity && pending_sends.empty()); }

    void push_locked(T item) {
        items.push_back(std::move(item));
        receivers.wake_all();
    }

    std::optional<T> pop_locked() {
        if (items.empty()) {
            return std::nullopt;
        }
        std::optional<T> item(std::move(items.front()));
        items.pop_front();
        while (capacity && !pending_sends.empty() && items.size() < *capacity) {
            auto& pending = *pending_sends.front();
            items.push_back(std::move(*pending.item));
            pending.item.reset();
            pending.delivered = true;
            pending.waker->wake();
            pending_sends.pop_front();
        }
        return item;
    }

    std::mutex mutex;
    const std::optional<std::size_t> capacity;
    std::deque<T> items;
    std::size_t senders = 1;
    std::size_t receivers_alive = 1;
    WakerList receivers;
    std::deque<std::shared_ptr<PendingSend>> pending_sends;
};

template <class T>
boost::asio::awaitable<SendResult<T>> send_waiting(std::shared_ptr<ChannelState<T>> state, T item) {
    using PendingSend = typename ChannelState<T>::PendingSend;
    auto pending = std::make_shared<PendingSend>();
    pending->waker = std::make_shared<Waker>();
    {
        std::lock_guard lock(state->mutex);
        if (state->receivers_alive == 0) {
            co_return send_failed(ChannelError::Closed, std::move(item));
        }
        if (state->has_room_locked()) {
            state->push_locked(std::move(item));
            co_return SendResult<T>();
        }
        pending->item.emplace(std::move(item));
        state->pending_sends.push_back(pending);
    }

    // An abandoned send leaves the queue of waiting sends; its item is dropped with it.
    struct Withdraw {
        ChannelState<T>& state;
        const std::shared_ptr<PendingSend>& pending;
        ~Withdraw() {
            std::lock_guard lock(state.mutex);
            std::erase(state.pending_sends, pending);
        }
    } withdraw{*state, pending};

    for (;;) {
        // A receive may hand the item on while the cancellation is on its way: the send then did happen and
        // says so, or a caller that retries would queue the item twice.
        std::exception_ptr aborted;
        try {
            co_await pending->waker->wait();
        } catch (...) {
            aborted = std::current_exception();
        }
        pending->waker->reset();
        std::unique_lock lock(state->mutex);
        if (pending->delivered) {
            co_return SendResult<T>();
        }
        if (aborted) {
            // Withdrawn under the same lock that saw it undelivered, so no receive can take it any more.
            std::erase(state->pending_sends, pending);
            lock.unlock();
            std::rethrow_exception(aborted);
        }
        if (state->receivers_alive == 0) {
            co_return send_failed(ChannelError::Closed, std::move(*pending->item));
        }
    }
}

// Sender counting shared by both kinds of sender.
template <class T>
class SenderHandle {
  public:
    explicit SenderHandle(std::shared_ptr<ChannelState<T>> state) : state_(std::move(state)) {}
    SenderHandle(const SenderHandle& other) : state_(other.state_) {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
    }
    SenderHandle(SenderHandle&& other) noexcept : state_(std::move(other.state_)) {}
    SenderHandle& operator=(SenderHandle other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~SenderHandle() {
        if (!state_) {
            return;
        }
        std::lock_guard lock(state_->mutex);
        if (--state_->senders == 0) {
            state_->receivers.wake_all();
        }
    }

    // True once the receiver is gone: every further send fails.
    bool is_closed() const {
        std::lock_guard lock(state_->mutex);
        return state_->receivers_alive == 0;
    }

  protected:
    SendResult<T> send_now(T item) const {
        std::lock_guard lock(state_->mutex);
        if (state_->receivers_alive == 0) {
            return send_failed(ChannelError::Closed, std::move(item));
        }
        if (!state_->has_room_locked()) {
            return send_failed(ChannelError::Full, std::move(item));
        }
        state_->push_locked(std::move(item));
        return SendResult<T>();
    }

    std::shared_ptr<ChannelState<T>> state_;
};

}  // namespace detail

template <class T>
class Sender : public detail::SenderHandle<T> {
  public:
    using detail::SenderHandle<T>::SenderHandle;

    // Waits while the channel is full. Fails with `Closed`, handing the item back, when the receiver is gone
    // (also while waiting).
    boost::asio::awaitable<SendResult<T>> send(T item) const {
        return detail::send_waiting(this->state_, std::move(item));
    }

    // Fails with `Full` instead of waiting.
    SendResult<T> try_send(T item) const { return this->send_now(std::move(item)); }
};

template <class T>
class UnboundedSender : public detail::SenderHandle<T> {
  public:
    using detail::SenderHandle<T>::SenderHandle;

    // Fails only with `Closed`, handing the item back.
    SendResult<T> send(T item) const { return this->send_now(std::move(item)); }
};

template <class T>
class ReceiveSource;

template <class T>
class Receiver {
  public:
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
    Receiver(const Receiver& other) : state_(other.state_) {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            ++state_->receivers_alive;
        }
    }
    Receiver(Receiver&& other) noexcept = default;
    Receiver& operator=(Receiver other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Receiver() {
        if (!state_) {
            return;
        }
        std::deque<T> dropped;
        std::lock_guard lock(state_->mutex);
        if (--state_->receivers_alive != 0) {
            return;
        }
        dropped.swap(state_->items);
        // Waiting sends stay queued; each takes its own item back when it wakes.
        for (const auto& pending : state_->pending_sends) {
            pending->waker->wake();
        }
    }

    // The next item; `std::nullopt` once every sender is gone and the queue is empty.
    boost::asio::awaitable<std::optional<T>> receive() { return await_source(ReceiveSource<T>(*this)); }

    // The next item if one is queued now.
    std::optional<T> try_receive() {
        std::lock_guard lock(state_->mutex);
        return state_->pop_locked();
    }

  private:
    friend class ReceiveSource<T>;
    std::shared_ptr<detail::ChannelState<T>> state_;
};

// `select` source: the next item, or `std::nullopt` when the channel is closed and empty. A closed channel is
// ready at once in every later wait too; `item_from` is the source that drops out instead.
template <class T>
class ReceiveSource {
  public:
    using value_type = std::optional<T>;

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

    std::optional<std::optional<T>> poll(PollContext& context) {
        std::lock_guard lock(state_->mutex);
        if (auto item = state_->pop_locked()) {
            return item;
        }
        if (state_->senders == 0) {
            return std::optional<T>();
        }
        if (!entry_) {
            entry_ = state_->receivers.add(context.waker);
        }
        return std::nullopt;
    }

  private:
    std::shared_ptr<detail::ChannelState<T>> state_;
    std::optional<WakerList::Entry> entry_;
};

// `select` source: the next item. A channel that is closed and empty drops out of the wait (it never becomes
// ready), so a loop that also waits on its cancellation token goes on waiting for that. A select whose every
// source has dropped out waits for good.
template <class T>
class ItemSource {
  public:
    using value_type = T;

    explicit ItemSource(Receiver<T>& receiver) : receive_(receiver) {}

    std::optional<T> poll(PollContext& context) {
        auto received = receive_.poll(context);
        if (!received || !*received) {
            return std::nullopt;
        }
        return std::move(*received);
    }

  private:
    ReceiveSource<T> receive_;
};

template <class T>
ReceiveSource<T> receive_from(Receiver<T>& receiver) {
    return ReceiveSource<T>(receiver);
}

template <class T>
ItemSource<T> item_from(Receiver<T>& receiver) {
    return ItemSource<T>(receiver);
}

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
    if (capacity == 0) {
        throw std::invalid_argument("channel capacity must be at least 1");
    }
    auto state = std::make_shared<detail::ChannelState<T>>(capacity);
    return {Sender<T>(state), Receiver<T>(state)};
}

template <class T>
std::pair<UnboundedSender<T>, Receiver<T>> unbounded_channel() {
    auto state = std::make_shared<detail::ChannelState<T>>(std::nullopt);
    return {UnboundedSender<T>(state), Receiver<T>(state)};
}

}  // namespace vandrel::async
