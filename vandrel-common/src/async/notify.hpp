#pragma once

#include "async/waker.hpp"

#include <boost/asio/awaitable.hpp>

#include <list>
#include <memory>
#include <optional>
#include <variant>

namespace vandrel::async {

namespace detail {
struct NotifyState;
}

// Wakes a waiting task. `notify_one` wakes one waiter, or, when nobody waits, leaves a single permit that the
// next wait takes at once; several notifications without a waiter leave one permit, so a burst of changes
// costs the woken task one pass. Copies share one state.
class Notify {
  public:
    Notify();

    void notify_one() const;
    boost::asio::awaitable<void> notified() const;

  private:
    friend class NotifiedSource;
    std::shared_ptr<detail::NotifyState> state_;
};

namespace detail {

struct NotifyWaiter {
    std::shared_ptr<Waker> waker;
    // Handed a notification that the waiting task has not taken yet.
    bool notified = false;
};

}  // namespace detail

// `select` source: ready when notified. A source that was handed a notification but is dropped before taking
// it (it lost a select) passes the notification on, so none is lost.
class NotifiedSource {
  public:
    using value_type = std::monostate;

    explicit NotifiedSource(const Notify& notify) : state_(notify.state_) {}
    NotifiedSource(NotifiedSource&& other) noexcept;
    NotifiedSource& operator=(NotifiedSource&&) = delete;
    ~NotifiedSource();

    std::optional<std::monostate> poll(PollContext& context);

  private:
    std::shared_ptr<detail::NotifyState> state_;
    std::optional<std::list<detail::NotifyWaiter>::iterator> entry_;
};

inline NotifiedSource notified(const Notify& notify) {
    return NotifiedSource(notify);
}

}  // namespace vandrel::async
