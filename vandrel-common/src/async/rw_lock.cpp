/*
 * Implements the queue and counters behind the asynchronous read-write lock, all guarded by one
 * mutex: a reader count, a writer flag, a count of waiters not yet granted, and a list of waiters
 * in arrival order. A poll either takes the lock at once or queues its waiter. Each release or
 * withdrawal calls `grant_locked`, which takes the lock on behalf of waiters at the head of the
 * queue and wakes them, so a woken waiter's next poll only removes its entry.
 */
#include "async/rw_lock.hpp"

namespace vandrel::async::detail {

bool RwCore::poll(Access access, std::optional<Entry>& entry, const std::shared_ptr<Waker>& waker) {
    std::lock_guard lock(mutex_);
    if (entry) {
        // Ungranted means still waiting; a granted entry already counts in `readers_` or
        // `writer_`, so the entry is dropped and nothing is acquired again.
        if (!(*entry)->granted) {
            return false;
        }
        queue_.erase(*entry);
        entry.reset();
        return true;
    }
    if (can_acquire_locked(access)) {
        acquire_locked(access);
        return true;
    }
    entry = queue_.insert(queue_.end(), Waiter{waker, access});
    ++ungranted_;
    return false;
}

void RwCore::withdraw(Entry entry) {
    std::lock_guard lock(mutex_);
    const Waiter waiter = *entry;
    queue_.erase(entry);
    if (waiter.granted) {
        release_locked(waiter.access);
    } else {
        // A writer that leaves the head of the queue may let the readers behind it in.
        --ungranted_;
        grant_locked();
    }
}

bool RwCore::try_acquire(Access access) {
    std::lock_guard lock(mutex_);
    if (!can_acquire_locked(access)) {
        return false;
    }
    acquire_locked(access);
    return true;
}

void RwCore::release(Access access) {
    std::lock_guard lock(mutex_);
    release_locked(access);
}

bool RwCore::can_acquire_locked(Access access) const {
    // Any ungranted waiter blocks a newcomer, so a fresh reader cannot overtake a queued writer.
    if (ungranted_ != 0 || writer_) {
        return false;
    }
    return access == Access::Read || readers_ == 0;
}

void RwCore::acquire_locked(Access access) {
    if (access == Access::Write) {
        writer_ = true;
    } else {
        ++readers_;
    }
}

void RwCore::release_locked(Access access) {
    if (access == Access::Write) {
        writer_ = false;
    } else {
        --readers_;
    }
    grant_locked();
}

void RwCore::grant_locked() {
    // With the lock free, a queue of [R, R, W, R] grants both readers, then stops at W because
    // readers remain; the last R waits behind W.
    for (auto& waiter : queue_) {
        if (waiter.granted) {
            continue;
        }
        if (writer_) {
            return;
        }
        if (waiter.access == Access::Write) {
            if (readers_ == 0) {
                writer_ = true;
                waiter.granted = true;
                --ungranted_;
                waiter.waker->wake();
            }
            return;
        }
        ++readers_;
        waiter.granted = true;
        --ungranted_;
        waiter.waker->wake();
    }
}

}  // namespace vandrel::async::detail
