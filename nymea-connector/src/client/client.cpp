#include "client/client.hpp"

#include "async/select.hpp"
#include "async/timer.hpp"
#include "client/wire_format.hpp"
#include "log/log.hpp"

namespace vandrel::nymea {

namespace {

constexpr std::string_view kTarget = "nymea_connector::client";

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
        if (ticket) {
            ticket->withdraw();
        }
        if (timed_out) {
            pending.expire(wire_id);
        } else {
            pending.take(wire_id);
        }
    }
};

}  // namespace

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

boost::asio::awaitable<ClientResult<common::NymeaResponse>> send_request(std::shared_ptr<NymeaClient> client,
                                                                         RpcRequest request, bool priority) {
    auto [reply_sender, reply] = async::oneshot::channel<common::NymeaResponse>();
    PendingRequest entry{0, std::move(reply_sender)};
    std::uint32_t wire_id = 0;
    // The wire id is always our own, so two requests in flight never share one, whatever id their callers
    // chose. An id still waiting after the counter wrapped is skipped.
    do {
        wire_id = nymea_id_counter().fetch_add(1);
        entry.caller_id = request.id.value_or(wire_id);
    } while (!client->pending_requests->insert(wire_id, std::move(entry)));

    Abandon abandon{*client->pending_requests, wire_id, nullptr};
    FullRpcRequest full{wire_id, std::move(request.method), std::move(request.params), client->token};
    const auto full_debug = debug(full);
    log::info(kTarget, "Sending request to nymea with priority {}: {}", priority, full_debug);

    auto line = request_line(full);
    if (!line) {
        co_return NymeaClientError::json_error(line.error());
    }
    std::optional<async::CancellationToken> disconnect;
    {
        auto current = co_await client->disconnect_token.read();
        disconnect = *current;
    }
    // Without a live connection the request fails now rather than after queueing: a queued line of a failed
    // request is never written, but it would hold a place in the queue until the next connection, and a long
    // outage would fill the queue and stall every later request.
    if (disconnect->is_cancelled()) {
        log::warn(kTarget, "Nymea disconnected while waiting for response to request {}", full_debug);
        co_return NymeaClientError::disconnected();
    }
    abandon.ticket = std::make_shared<LineTicket>();
    const auto& queue = client->request_senders[priority ? 1 : 0];
    // Named rather than braced inside the co_await: g++ 12 destroys such temporaries twice.
    QueuedLine queued_line{std::move(*line), abandon.ticket};
    if (auto queued = co_await queue.send(std::move(queued_line)); !queued) {
        co_return NymeaClientError::queue_send_error("sending on a closed channel");
    }

    auto outcome = co_await async::select(async::cancelled(*disconnect), async::oneshot::receive_from(reply),
                                          async::timer_after(client->reply_timeout));
    switch (outcome.index()) {
        case 0:
            log::warn(kTarget, "Nymea disconnected while waiting for response to request {}", full_debug);
            co_return NymeaClientError::disconnected();
        case 1:
            if (auto& received = std::get<1>(outcome)) {
                abandon.answered = true;
                co_return std::move(*received);
            }
            log::warn(kTarget, "Nymea sender dropped (TCP disconnect) for request: {}", full_debug);
            co_return NymeaClientError::disconnected();
        default:
            break;
    }
    log::error(kTarget, "Timeout while waiting for response for request: {}", full_debug);
    abandon.timed_out = true;
    co_return NymeaClientError::timeout();
}

}  // namespace vandrel::nymea
