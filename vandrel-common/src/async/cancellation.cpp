#include "async/cancellation.hpp"

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

namespace vandrel::async {

namespace detail {

struct TokenState {
    std::mutex mutex;
    // Also read without the lock by `is_cancelled`, which tasks call in every loop.
    std::atomic<bool> cancelled{false};
    WakerList waiters;
    // Weak so that a child dropped by its owner (a finished connection) does not live on in a long-lived
    // parent; expired entries are swept when the list would grow.
    std::vector<std::weak_ptr<TokenState>> children;
    // Held so that a grandchild still hears the root when the child between them has been dropped.
    std::shared_ptr<TokenState> parent;
};

namespace {

void cancel_state(TokenState& state) {
    std::vector<std::shared_ptr<TokenState>> children;
    {
        std::lock_guard lock(state.mutex);
        if (state.cancelled.exchange(true)) {
            return;
        }
        state.waiters.wake_all();
        for (const auto& weak_child : state.children) {
            if (auto child = weak_child.lock()) {
                children.push_back(std::move(child));
            }
        }
        state.children.clear();
    }
    for (const auto& child : children) {
        cancel_state(*child);
    }
}

boost::asio::awaitable<void> wait_cancelled(CancelledSource source) {
    co_await await_source(std::move(source));
}

}  // namespace
}  // namespace detail

CancellationToken::CancellationToken() : state_(std::make_shared<detail::TokenState>()) {}

CancellationToken CancellationToken::child() const {
    auto child = std::make_shared<detail::TokenState>();
    child->parent = state_;
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->cancelled) {
            auto& children = state_->children;
            if (children.size() == children.capacity()) {
                std::erase_if(children, [](const auto& weak_child) { return weak_child.expired(); });
            }
            children.push_back(child);
            return CancellationToken(std::move(child));
        }
    }
    child->cancelled = true;
    return CancellationToken(std::move(child));
}

void CancellationToken::cancel() const {
    detail::cancel_state(*state_);
}

bool CancellationToken::is_cancelled() const {
    return state_->cancelled;
}

boost::asio::awaitable<void> CancellationToken::cancelled() const {
    return detail::wait_cancelled(CancelledSource(*this));
}

CancelledSource::CancelledSource(CancelledSource&& other) noexcept
    : state_(std::move(other.state_)), entry_(std::exchange(other.entry_, std::nullopt)) {}

CancelledSource::~CancelledSource() {
    if (entry_) {
        std::lock_guard lock(state_->mutex);
        state_->waiters.remove(*entry_);
    }
}

std::optional<std::monostate> CancelledSource::poll(PollContext& context) {
    if (state_->cancelled) {
        return std::monostate{};
    }
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled) {
        return std::monostate{};
    }
    if (!entry_) {
        entry_ = state_->waiters.add(context.waker);
    }
    return std::nullopt;
}

}  // namespace vandrel::async
