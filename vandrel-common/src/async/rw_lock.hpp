#pragma once

// A value shared by tasks behind an asynchronous read-write lock: any number of readers or one writer.
// Waiting acquisitions are served in arrival order, and a reader that arrives while a writer waits queues
// behind that writer, so a steady stream of readers cannot starve writers.

#include "async/waker.hpp"

#include <boost/asio/awaitable.hpp>

#include <concepts>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace vandrel::async {

namespace detail {

enum class Access { Read, Write };

class RwCore {
  public:
    struct Waiter {
        std::shared_ptr<Waker> waker;
        Access access;
        // The lock is already held on this waiter's behalf; its task has not picked it up yet.
        bool granted = false;
    };
    using Entry = std::list<Waiter>::iterator;

    // Ready: the lock is held. Otherwise the waiter is queued (once) and `std::nullopt` returned.
    bool poll(Access access, std::optional<Entry>& entry, const std::shared_ptr<Waker>& waker);
    // A waiter that gives up; a grant it did not pick up is released.
    void withdraw(Entry entry);
    bool try_acquire(Access access);
    void release(Access access);

  private:
    bool can_acquire_locked(Access access) const;
    void acquire_locked(Access access);
    void release_locked(Access access);
    void grant_locked();

    std::mutex mutex_;
    std::size_t readers_ = 0;
    bool writer_ = false;
    std::size_t ungranted_ = 0;
    std::list<Waiter> queue_;
};

template <class T>
struct RwState : RwCore {
    template <class... Args>
    explicit RwState(Args&&... args) : value(std::forward<Args>(args)...) {}

    T value;
};

template <class T, Access A>
class LockSource;

}  // namespace detail

template <class T, detail::Access A>
class LockGuard {
  public:
    using Value = std::conditional_t<A == detail::Access::Read, const T, T>;

    LockGuard(LockGuard&& other) noexcept : state_(std::move(other.state_)) {}
    LockGuard& operator=(LockGuard&& other) noexcept {
        LockGuard released(std::move(*this));
        state_ = std::move(other.state_);
        return *this;
    }
    ~LockGuard() {
        if (state_) {
            state_->release(A);
        }
    }

    Value& operator*() const { return state_->value; }
    Value* operator->() const { return &state_->value; }

  private:
    friend class detail::LockSource<T, A>;
    template <class>
    friend class RwLock;
    explicit LockGuard(std::shared_ptr<detail::RwState<T>> state) : state_(std::move(state)) {}

    std::shared_ptr<detail::RwState<T>> state_;
};

template <class T>
using ReadGuard = LockGuard<T, detail::Access::Read>;
template <class T>
using WriteGuard = LockGuard<T, detail::Access::Write>;

namespace detail {

template <class T, Access A>
class LockSource {
  public:
    using value_type = LockGuard<T, A>;

    explicit LockSource(std::shared_ptr<RwState<T>> state) : state_(std::move(state)) {}
    LockSource(LockSource&& other) noexcept
        : state_(std::move(other.state_)), entry_(std::exchange(other.entry_, std::nullopt)) {}
    LockSource& operator=(LockSource&&) = delete;
    ~LockSource() {
        if (entry_) {
            state_->withdraw(*entry_);
        }
    }

    std::optional<LockGuard<T, A>> poll(PollContext& context) {
        if (!state_->poll(A, entry_, context.waker)) {
            return std::nullopt;
        }
        return LockGuard<T, A>(state_);
    }

  private:
    std::shared_ptr<RwState<T>> state_;
    std::optional<RwCore::Entry> entry_;
};

}  // namespace detail

// Copies share one lock and value.
template <class T>
class RwLock {
  public:
    RwLock() requires std::default_initializable<T> : state_(std::make_shared<detail::RwState<T>>()) {}
    explicit RwLock(T value) : state_(std::make_shared<detail::RwState<T>>(std::move(value))) {}

    boost::asio::awaitable<ReadGuard<T>> read() const {
        return await_source(detail::LockSource<T, detail::Access::Read>(state_));
    }
    boost::asio::awaitable<WriteGuard<T>> write() const {
        return await_source(detail::LockSource<T, detail::Access::Write>(state_));
    }

    std::optional<ReadGuard<T>> try_read() const { return try_lock<detail::Access::Read>(); }
    std::optional<WriteGuard<T>> try_write() const { return try_lock<detail::Access::Write>(); }

  private:
    template <detail::Access A>
    std::optional<LockGuard<T, A>> try_lock() const {
        if (!state_->try_acquire(A)) {
            return std::nullopt;
        }
        return LockGuard<T, A>(state_);
    }

    std::shared_ptr<detail::RwState<T>> state_;
};

}  // namespace vandrel::async
