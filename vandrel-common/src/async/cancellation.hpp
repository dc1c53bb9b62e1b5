#pragma once

#include "async/waker.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <variant>

namespace vandrel::async {

namespace detail {
struct TokenState;
}

// Tells tasks to end. Copies share one state: cancelling any copy cancels them all, for good. A child is
// cancelled with its parent but can be cancelled alone, which is how one connection's tasks are stopped while
// the run goes on. `cancel` may be called from any thread.
class CancellationToken {
  public:
    CancellationToken();

    CancellationToken child() const;
    void cancel() const;
    bool is_cancelled() const;

    // Completes once the token is cancelled (at once if it already is).
    boost::asio::awaitable<void> cancelled() const;

  private:
    friend class CancelledSource;
    explicit CancellationToken(std::shared_ptr<detail::TokenState> state) : state_(std::move(state)) {}

    std::shared_ptr<detail::TokenState> state_;
};

// `select` source: ready once the token is cancelled.
class CancelledSource {
  public:
    using value_type = std::monostate;

    explicit CancelledSource(const CancellationToken& token) : state_(token.state_) {}
    CancelledSource(CancelledSource&& other) noexcept;
    CancelledSource& operator=(CancelledSource&&) = delete;
    ~CancelledSource();

    std::optional<std::monostate> poll(PollContext& context);

  private:
    std::shared_ptr<detail::TokenState> state_;
    std::optional<WakerList::Entry> entry_;
};

inline CancelledSource cancelled(const CancellationToken& token) {
    return CancelledSource(token);
}

}  // namespace vandrel::async
