#pragma once

// The shared client record and `send_request`, the one way a request reaches nymead: it gets a wire id of the
// client's own, waits in a write queue for the connection's writer, and its reply comes back through the
// pending table.

#include "async/cancellation.hpp"
#include "async/channel.hpp"
#include "async/notify.hpp"
#include "async/rw_lock.hpp"
#include "client/errors.hpp"
#include "client/pending.hpp"
#include "client/request.hpp"
#include "json/uuid.hpp"
#include "model/nymea_response.hpp"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace vandrel::nymea {

// The nymea server's UUID, absent until a handshake stores it. Every handshake stores it again.
class ServerUuidCell {
  public:
    // Held only to copy the UUID.
    boost::asio::awaitable<async::ReadGuard<std::optional<json::Uuid>>> read() const { return uuid_.read(); }
    // Stores the UUID, then wakes the task waiting on `stored()`.
    boost::asio::awaitable<void> store(json::Uuid uuid) const;
    // Lets the periodic data loop start its first refresh the moment the UUID is there instead of at its
    // next poll tick. Meant for that one waiting task: a store while nobody waits leaves one pending
    // wake-up, and several stores count as one.
    const async::Notify& stored() const { return stored_; }

  private:
    async::RwLock<std::optional<json::Uuid>> uuid_;
    async::Notify stored_;
};

// Decides, once, whether a queued line is written or given up: a request that was reported as failed must
// never reach nymead later, and a line already handed to the socket stays written. A line belongs to the
// connection whose token its request read; once that connection has ended no later connection writes it.
class LineTicket {
  public:
    explicit LineTicket(async::CancellationToken connection) : connection_(std::move(connection)) {}

    // The writer's claim; false when the request gave up first or the line's connection has ended.
    bool claim_for_writing() { return !connection_.is_cancelled() && claim(kWriting); }
    // The request's withdrawal; false when the writer took the line first.
    bool withdraw() { return claim(kWithdrawn); }

  private:
    static constexpr int kQueued = 0;
    static constexpr int kWriting = 1;
    static constexpr int kWithdrawn = 2;

    bool claim(int next) {
        int expected = kQueued;
        return state_.compare_exchange_strong(expected, next);
    }

    async::CancellationToken connection_;
    std::atomic<int> state_{kQueued};
};

struct QueuedLine {
    std::string line;
    std::shared_ptr<LineTicket> ticket;
};

// The write queues hold this many lines each; a sender waits for room.
inline constexpr std::size_t kRequestQueueCapacity = 100;

struct RequestQueue {
    async::Sender<QueuedLine> sender;
    // Shared by the writer of the current connection and the connection manager, never used by both at once.
    std::shared_ptr<async::Receiver<QueuedLine>> receiver;
};

RequestQueue make_request_queue();

struct NymeaClient {
    // Sent with every request as "token"; nothing sets it.
    std::optional<std::string> token;
    std::shared_ptr<PendingRequests> pending_requests = std::make_shared<PendingRequests>();
    // Index 0: normal requests, index 1: priority requests (the handshake).
    std::array<async::Sender<QueuedLine>, 2> request_senders;
    // The token of the current or last connection; until the first connection one that is already cancelled,
    // so a request made before it ends at once as disconnected.
    async::RwLock<async::CancellationToken> disconnect_token;
    std::shared_ptr<ServerUuidCell> server_uuid_cell;
    std::chrono::nanoseconds reply_timeout = std::chrono::seconds(30);

    NymeaClient(async::Sender<QueuedLine> normal, async::Sender<QueuedLine> priority,
                std::shared_ptr<ServerUuidCell> uuid_cell, std::chrono::nanoseconds timeout);
};

// The process-wide counter of wire ids; it starts at 1 and wraps from 4294967295 to 0.
std::atomic<std::uint32_t>& nymea_id_counter();

// The reply as received, whatever its status, with the id the caller asked for (or the wire id when it asked
// for none); or `Timeout`, `Disconnected`, `JsonError` or `QueueSendError`. A failed request leaves no
// pending entry and is never written afterwards. A request waits at most its reply time-out in all, room in
// the write queue included, and ends as disconnected as soon as its connection ends. A request asked ahead
// (with a `turn`) waits for its reply a full reply time-out counted from its asker's turn.
boost::asio::awaitable<ClientResult<common::NymeaResponse>> send_request(
    std::shared_ptr<NymeaClient> client, RpcRequest request, bool priority,
    std::optional<async::oneshot::Receiver<ReplyTurn>> turn = std::nullopt);

}  // namespace vandrel::nymea
