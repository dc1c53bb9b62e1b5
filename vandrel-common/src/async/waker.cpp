#include "async/waker.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/assert.hpp>

#include <vector>

namespace vandrel::async {

namespace detail {

// The parked tasks of one execution context. A parked task's handler owns its coroutine frames, and those
// frames usually hold the primitive the task waits on, so a task that is never woken would keep itself alive
// forever. The registry breaks that cycle when the context shuts down, as asio does for its own operations.
class WaitRegistry {
  public:
    // False once the context has shut down; the handler is then left with the caller.
    bool park(Waker& waker, ParkedTask& task) {
        std::lock_guard lock(mutex_);
        if (shut_down_) {
            return false;
        }
        BOOST_ASSERT_MSG(!waker.linked_, "a waker parks one task at a time");
        waker.parked_ = std::move(task);
        waker.prev_ = nullptr;
        waker.next_ = head_;
        if (head_ != nullptr) {
            head_->prev_ = &waker;
        }
        head_ = &waker;
        waker.linked_ = true;
        return true;
    }

    ParkedTask unpark(Waker& waker) {
        std::lock_guard lock(mutex_);
        if (!waker.linked_) {
            return {};
        }
        unlink_locked(waker);
        return std::move(waker.parked_);
    }

    void shutdown() {
        std::vector<ParkedTask> abandoned;
        {
            std::lock_guard lock(mutex_);
            shut_down_ = true;
            while (head_ != nullptr) {
                Waker& waker = *head_;
                unlink_locked(waker);
                abandoned.push_back(std::move(waker.parked_));
            }
        }
        // Destroyed outside the lock: unwinding the frames runs destructors that may touch wakers again.
        abandoned.clear();
    }

  private:
    void unlink_locked(Waker& waker) {
        if (waker.prev_ != nullptr) {
            waker.prev_->next_ = waker.next_;
        } else {
            head_ = waker.next_;
        }
        if (waker.next_ != nullptr) {
            waker.next_->prev_ = waker.prev_;
        }
        waker.prev_ = nullptr;
        waker.next_ = nullptr;
        waker.linked_ = false;
    }

    std::mutex mutex_;
    bool shut_down_ = false;
    Waker* head_ = nullptr;
};

namespace {

class WaitService : public boost::asio::execution_context::service {
  public:
    static inline boost::asio::execution_context::id id;

    explicit WaitService(boost::asio::execution_context& context)
        : boost::asio::execution_context::service(context), registry_(std::make_shared<WaitRegistry>()) {}

    const std::shared_ptr<WaitRegistry>& registry() const { return registry_; }

  private:
    void shutdown() override { registry_->shutdown(); }

    std::shared_ptr<WaitRegistry> registry_;
};

// Deferred, not posted: woken from a thread of the runtime, the task runs on that thread once the current
// handler returns. A post would hand it to the runtime's other thread and wake that thread for it, and a
// message passes several tasks one after the other.
void complete(ParkedTask task, boost::system::error_code error) {
    auto resume = [handler = std::move(task.handler), error]() mutable { std::move(handler)(error); };
    boost::asio::defer(task.executor, std::move(resume));
}

}  // namespace

class AbortOnCancel {
  public:
    explicit AbortOnCancel(std::weak_ptr<Waker> waker) : waker_(std::move(waker)) {}

    void operator()(boost::asio::cancellation_type_t type) const;

  private:
    std::weak_ptr<Waker> waker_;
};

}  // namespace detail

Waker::~Waker() {
    detail::ParkedTask abandoned;
    {
        std::lock_guard lock(mutex_);
        abandoned = unpark_locked();
    }
}

void Waker::wake() {
    detail::ParkedTask task;
    {
        std::lock_guard lock(mutex_);
        woken_ = true;
        task = unpark_locked();
    }
    if (task.handler) {
        detail::complete(std::move(task), {});
    }
}

void Waker::reset() {
    std::lock_guard lock(mutex_);
    woken_ = false;
}

boost::asio::awaitable<void> Waker::wait() {
    auto initiation = [self = shared_from_this()](auto handler) {
        boost::asio::any_io_executor executor = boost::asio::get_associated_executor(handler);
        self->park(detail::ParkedTask{std::move(handler), std::move(executor)});
    };
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                       void(boost::system::error_code)>(std::move(initiation),
                                                                        boost::asio::use_awaitable);
}

void Waker::park(detail::ParkedTask task) {
    // Installed before the task becomes visible to other threads; cancellation is only ever emitted from the
    // parked task's own side, so this cannot race with the slot firing.
    auto slot = task.handler.get_cancellation_slot();
    if (slot.is_connected()) {
        slot.emplace<detail::AbortOnCancel>(weak_from_this());
    }

    auto& context = boost::asio::query(task.executor, boost::asio::execution::context);
    auto registry = boost::asio::use_service<detail::WaitService>(context).registry();
    boost::system::error_code result;
    {
        std::lock_guard lock(mutex_);
        if (!woken_) {
            if (registry->park(*this, task)) {
                registry_ = std::move(registry);
                return;
            }
            result = boost::asio::error::operation_aborted;
        }
    }
    detail::complete(std::move(task), result);
}

void Waker::abort() {
    detail::ParkedTask task;
    {
        std::lock_guard lock(mutex_);
        task = unpark_locked();
    }
    if (task.handler) {
        detail::complete(std::move(task), boost::asio::error::operation_aborted);
    }
}

detail::ParkedTask Waker::unpark_locked() {
    if (!registry_) {
        return {};
    }
    auto task = registry_->unpark(*this);
    registry_.reset();
    return task;
}

void detail::AbortOnCancel::operator()(boost::asio::cancellation_type_t type) const {
    using boost::asio::cancellation_type;
    if ((type & (cancellation_type::terminal | cancellation_type::partial | cancellation_type::total)) ==
        cancellation_type::none) {
        return;
    }
    if (auto waker = waker_.lock()) {
        waker->abort();
    }
}

}  // namespace vandrel::async
