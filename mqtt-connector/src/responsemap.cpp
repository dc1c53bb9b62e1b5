/*
 * Keeps reply routes keyed by NymeaId behind one mutex, each with a deadline fixed at insert time
 * from the injected clock. `insert` resolves clashing ids, `remove` hands a route to the publisher
 * once, and `purge_expired` drops routes whose reply never came.
 */
#include "responsemap.hpp"

#include "log/log.hpp"
#include "mqtt_log_targets.hpp"

namespace vandrel::mqtt {

ResponseMap::ResponseMap(std::chrono::nanoseconds lifetime, NowFn now)
    : lifetime_(lifetime), now_(std::move(now)) {}

common::NymeaId ResponseMap::insert(common::NymeaId wanted, std::string topic,
                                    std::optional<std::string> correlation_data,
                                    const std::function<common::NymeaId()>& another) {
    // The deadline is taken before locking, so it counts from the call and not from when the lock
    // was won.
    const auto expires_at = now_() + lifetime_;
    std::lock_guard lock(mutex_);
    common::NymeaId id = wanted;
    // `another` is called under the lock until it yields an id no route holds; it must eventually
    // do so for `insert` to return.
    while (routes_.contains(id)) {
        id = another();
    }
    // `cloud_id` keeps `wanted`: a second command with id 7 is filed under a new id, yet its reply
    // still carries 7.
    routes_.emplace(id, ResponseRoute{std::move(topic), std::move(correlation_data), wanted, expires_at});
    return id;
}

std::optional<ResponseRoute> ResponseMap::remove(common::NymeaId id) {
    std::lock_guard lock(mutex_);
    auto it = routes_.find(id);
    if (it == routes_.end()) {
        return std::nullopt;
    }
    auto route = std::move(it->second);
    routes_.erase(it);
    return route;
}

void ResponseMap::purge_expired() {
    const auto now = now_();
    std::lock_guard lock(mutex_);
    std::erase_if(routes_, [&](const auto& entry) {
        // A route whose deadline equals now is already expired.
        if (entry.second.expires_at > now) {
            return false;
        }
        log::warn(kResponseMapTarget, "Removed expired entry for key {}", entry.first.value);
        return true;
    });
}

std::size_t ResponseMap::size() const {
    std::lock_guard lock(mutex_);
    return routes_.size();
}

}  // namespace vandrel::mqtt
