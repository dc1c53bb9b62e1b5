#include "client/client.hpp"

#include "async/select.hpp"
#include "async/timer.hpp"
#include "async/with_cancellation.hpp"
#include "client/wire_format.hpp"
#include "log/log.hpp"
#include "nymea_log_targets.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <variant>

namespace vandrel::nymea {

namespace {

async::CancellationToken cancelled_token() {
    async::CancellationToken token;
    token.cancel();
    return token;
}

// Ends a request that did not get its reply: the line is given up if the writer has not taken it, and the
// pending entry goes (a timed-out one is remembered so that a late reply keeps the caller's id).
struct Abandon {
    PendingRequests& pending;
    std::uint32_t wire_id;
    std::shared_ptr<LineTicket> ticket;
    bool timed_out = false;
    bool answered = false;

    ~Abandon() {
        if (answered) {
            return;
        }
        ticket->withdraw();
        if (timed_out) {
            pending.expire(wire_id);
        } else {
            pending.take(wire_id);
        }
    }
};

enum class Enqueued { Queued, Closed, Disconnected, TimedOut };

// Puts the line in the write queue, waiting for room only while the connection lives and the deadline has not
// passed: a full queue is emptied only by the writer of a live connection, or at the next connect.
boost::asio::awaitable<Enqueued> enqueue(const async::Sender<QueuedLine>& queue, QueuedLine line,
                                         const async::CancellationToken& disconnect,
                                         std::chrono::steady_clock::time_point deadline) {
    auto now = queue.try_send(std::move(line));
    if (now) {
        co_return Enqueued::Queued;
    }
    if (now.error().error == async::ChannelError::Closed) {
        co_return Enqueued::Closed;
    }
    auto give_up = disconnect.child();
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer limit(executor, deadline);
    limit.async_wait([give_up](boost::system::error_code error) {
        if (!error) {
            give_up.cancel();
        }
    });
    auto send = queue.send(std::move(now).error().item);
    auto sent = co_await async::with_cancellation(give_up, std::move(send));
    limit.cancel();
    if (!sent) {
        co_return disconnect.is_cancelled() ? Enqueued::Disconnected : Enqueued::TimedOut;
    }
    co_return *sent ? Enqueued::Queued : Enqueued::Closed;
}

// Ready once a request's reply time-out has run out: at its deadline, or, for a request asked ahead, a full
// time-out after its asker's turn.
class ReplyClock {
  public:
    using value_type = std::monostate;

    ReplyClock(std::chrono::steady_clock::time_point deadline, std::chrono::nanoseconds timeout,
               std::optional<async::oneshot::Receiver<ReplyTurn>>& turn)
        : timeout_(timeout) {
        if (turn) {
            turn_.emplace(async::oneshot::receive_from(*turn));
        } else {
            timer_.emplace(async::timer_at(deadline));
        }
    }
    ReplyClock(ReplyClock&&) noexcept = default;
    ReplyClock& operator=(ReplyClock&&) = delete;

    std::optional<std::monostate> poll(async::PollContext& context) {
        if (turn_) {
            if (!turn_->poll(context)) {
                return std::nullopt;
            }
            turn_.reset();
            timer_.emplace(async::timer_after(timeout_));
        }
        return timer_->poll(context);
    }

  private:
    std::chrono::nanoseconds timeout_;
    std::optional<async::oneshot::ReceiveSource<ReplyTurn>> turn_;
    std::optional<async::TimerSource<std::chrono::steady_clock>> timer_;
};

}  // namespace

boost::asio::awaitable<void> ServerUuidCell::store(json::Uuid uuid) const {
    {
        auto cell = co_await uuid_.write();
        *cell = uuid;
    }
    // After the lock is released, so that the woken task finds the UUID at once.
    stored_.notify_one();
}

RequestQueue make_request_queue() {
    auto [sender, receiver] = async::channel<QueuedLine>(kRequestQueueCapacity);
    return {std::move(sender), std::make_shared<async::Receiver<QueuedLine>>(std::move(receiver))};
}

NymeaClient::NymeaClient(async::Sender<QueuedLine> normal, async::Sender<QueuedLine> priority,
                         std::shared_ptr<ServerUuidCell> uuid_cell, std::chrono::nanoseconds timeout)
    : request_senders{std::move(normal), std::move(priority)},
      disconnect_token(cancelled_token()),
      server_uuid_cell(std::move(uuid_cell)),
      reply_timeout(timeout) {}

std::atomic<std::uint32_t>& nymea_id_counter() {
    static std::atomic<std::uint32_t> counter{1};
    return counter;
}

boost::asio::awaitable<ClientResult<common::NymeaResponse>> send_request(
    std::shared_ptr<NymeaClient> client, RpcRequest request, bool priority,
    std::optional<async::oneshot::Receiver<ReplyTurn>> turn) {
    const auto deadline = std::chrono::steady_clock::now() + client->reply_timeout;
    // The wire id is always our own, so two requests in flight never share one, whatever id their callers
    // chose. An id still waiting after the counter wrapped is skipped.
    std::uint32_t wire_id = 0;
    do {
        wire_id = nymea_id_counter().fetch_add(1);
    } while (client->pending_requests->contains(wire_id));

    FullRpcRequest full{wire_id, std::move(request.method), std::move(request.params), client->token};
    // The debug text costs more than writing the line: it is made only for a record that is kept.
    const auto full_debug = [&full] { return debug(full); };
    if (log::enabled(log::Level::Info, kClientTarget)) {
        log::info(kClientTarget, "Sending request to nymea with priority {}: {}", priority, full_debug());
    }

    auto line = request_line(full);
    if (!line) {
        co_return NymeaClientError::json_error(line.error());
    }
    // The connection is read before the request is entered in the pending table. The connection manager
    // empties the table only after it has cancelled the old connection's token and before it installs the
    // new one, so an entry made under a live token is emptied only once that token is cancelled: the
    // request then ends as disconnected, and its line, bound to that token, is never written by a later
    // connection.
    std::optional<async::CancellationToken> disconnect;
    {
        auto current = co_await client->disconnect_token.read();
        disconnect = *current;
    }
    // Without a live connection the request fails now rather than after queueing: a queued line of a failed
    // request is never written, but it would hold a place in the queue until the next connection, and a long
    // outage would fill the queue and stall every later request.
    if (disconnect->is_cancelled()) {
        log::warn(kClientTarget, "Nymea disconnected while waiting for response to request {}", full_debug());
        co_return NymeaClientError::disconnected();
    }
    auto [reply_sender, reply] = async::oneshot::channel<common::NymeaResponse>();
    if (!client->pending_requests->insert(wire_id, PendingRequest{request.id, std::move(reply_sender)})) {
        // Another request took the id in the meantime; this one cannot get a reply of its own.
        log::error(kClientTarget, "Failed to insert request into pending list: {}", full_debug());
        co_return NymeaClientError::disconnected();
    }
    Abandon abandon{*client->pending_requests, wire_id, std::make_shared<LineTicket>(*disconnect)};
    const auto& queue = client->request_senders[priority ? 1 : 0];
    // Named rather than braced inside the co_await: g++ 12 destroys such temporaries twice.
    QueuedLine queued_line{std::move(*line), abandon.ticket};
    auto queued = co_await enqueue(queue, std::move(queued_line), *disconnect, deadline);
    if (queued == Enqueued::Closed) {
        co_return NymeaClientError::queue_send_error("sending on a closed channel");
    }

    if (queued == Enqueued::Queued) {
        ReplyClock clock(deadline, client->reply_timeout, turn);
        auto outcome = co_await async::select(async::cancelled(*disconnect),
                                              async::oneshot::receive_from(reply), std::move(clock));
        if (outcome.index() == 1) {
            if (auto& received = std::get<1>(outcome)) {
                abandon.answered = true;
                co_return std::move(*received);
            }
            log::warn(kClientTarget, "Nymea sender dropped (TCP disconnect) for request: {}", full_debug());
            co_return NymeaClientError::disconnected();
        }
        queued = outcome.index() == 0 ? Enqueued::Disconnected : Enqueued::TimedOut;
    }
    if (queued == Enqueued::Disconnected) {
        log::warn(kClientTarget, "Nymea disconnected while waiting for response to request {}", full_debug());
        co_return NymeaClientError::disconnected();
    }
    log::error(kClientTarget, "Timeout while waiting for response for request: {}", full_debug());
    abandon.timed_out = true;
    co_return NymeaClientError::timeout();
}

}  // namespace vandrel::nymea
