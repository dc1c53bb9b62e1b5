#pragma once

// Where the reply to each cloud command in flight is published. The inbound handler records a route when it
// accepts a command, the outgoing publisher takes it out when the reply comes back, and the cleanup drops
// routes whose reply never came.
//
// Every command in flight has a route of its own. Two commands that arrive with the same id (two `Nymea`
// commands of the cloud that reuse a request id) would otherwise share one route, so the later one is given
// a free id of its own; the route keeps the cloud's id, which the publisher puts back into the reply.

#include "model/nymea_id.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace vandrel::mqtt {

using Clock = std::chrono::steady_clock;
using NowFn = std::function<Clock::time_point()>;

struct ResponseRoute {
    std::string topic;
    std::optional<std::string> correlation_data;
    // The id the cloud gave the command.
    common::NymeaId cloud_id;
    Clock::time_point expires_at;
};

class ResponseMap {
  public:
    explicit ResponseMap(std::chrono::nanoseconds lifetime, NowFn now = &Clock::now);

    // Records the route under `wanted`, or, while another command waits under `wanted`, under the first id
    // that `another` gives and no route holds. Returns the id used.
    common::NymeaId insert(common::NymeaId wanted, std::string topic,
                           std::optional<std::string> correlation_data,
                           const std::function<common::NymeaId()>& another);
    // Takes the route out, expired or not.
    std::optional<ResponseRoute> remove(common::NymeaId id);
    // Drops every route whose time is up, with a WARN record each.
    void purge_expired();
    std::size_t size() const;

  private:
    const std::chrono::nanoseconds lifetime_;
    const NowFn now_;
    mutable std::mutex mutex_;
    std::unordered_map<common::NymeaId, ResponseRoute> routes_;
};

}  // namespace vandrel::mqtt
