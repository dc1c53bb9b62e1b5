#pragma once

// Requests that wait for their reply, and the routing of every message nymead sends: replies to their waiting
// request, everything else to the dispatch loop, one message after the other in stream order.

#include "async/cancellation.hpp"
#include "async/channel.hpp"
#include "async/oneshot.hpp"
#include "client/stream_framer.hpp"
#include "model/nymea_response.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace vandrel::nymea {

// A request on the wire carries an id of the client's own (`wire id`); its caller may have asked for another
// id (the cloud's command id), which the reply gets back before anyone sees it. Only cloud commands ask for
// one: a request without a caller's id is one the daemon made itself.
struct PendingRequest {
    std::optional<std::uint32_t> caller_id;
    async::oneshot::Sender<common::NymeaResponse> reply;
};

// What is remembered of a request that stopped waiting: its caller's id, none for the daemon's own.
struct ExpiredRequest {
    std::optional<std::uint32_t> caller_id;
};

class PendingRequests {
  public:
    // How many requests that stopped waiting keep their caller's id for a late reply.
    static constexpr std::size_t kExpiredMemory = 1024;

    // False, leaving the map as it was, when the wire id is taken.
    bool insert(std::uint32_t wire_id, PendingRequest&& request);
    // Removes and returns the entry; lookup and removal are one step, so a reply is delivered at most once.
    std::optional<PendingRequest> take(std::uint32_t wire_id);
    // Removes the entry of a request that stopped waiting (time-out) and remembers its caller's id, so that a
    // late reply still reaches the cloud under the id the caller knows, and a late reply to the daemon's own
    // request is known as such.
    void expire(std::uint32_t wire_id);
    // What is remembered of an expired request, forgotten once asked for.
    std::optional<ExpiredRequest> take_expired(std::uint32_t wire_id);
    // Removes every entry (dropping the reply senders, which ends each wait as disconnected); the count
    // removed.
    std::size_t clear();

    std::size_t size() const;
    bool contains(std::uint32_t wire_id) const;
    // {3: 3, 4: 42}: wire id to caller's id.
    std::string debug() const;

  private:
    mutable std::mutex mutex_;
    std::unordered_map<std::uint32_t, PendingRequest> entries_;
    std::deque<std::pair<std::uint32_t, ExpiredRequest>> expired_;
};

// Hands one message on: a negative id is dropped, a reply (no notification name) whose request waits goes to
// that request, a late reply to a request the daemon made itself is dropped, every other message goes to
// `notifications` (waiting for room).
boost::asio::awaitable<void> route_message(common::NymeaResponse message, PendingRequests& pending,
                                           const async::Sender<common::NymeaResponse>& notifications);

// Routes the batches of every connection's stream reader, in stream order, until the token is cancelled.
boost::asio::awaitable<void> reader_task(async::Receiver<Batch> batches, async::CancellationToken token,
                                         std::shared_ptr<PendingRequests> pending,
                                         async::Sender<common::NymeaResponse> notifications);

}  // namespace vandrel::nymea
