/*
 * Keeps the requests that wait for a reply, keyed by wire id under one mutex, together with a
 * bounded memory of requests that timed out, and routes every parsed message. `reader_task` pulls
 * batches from the stream readers, skips the reading errors and hands each message to
 * `route_message`. That function first tries `take`, which delivers to the waiting one-shot under
 * the caller's id, then `take_expired` for a late reply, and otherwise forwards the message to the
 * notification channel. Each message of a batch is awaited before the next, so notifications keep
 * stream order.
 */
#include "client/pending.hpp"

#include "async/select.hpp"
#include "json/debug.hpp"
#include "log/log.hpp"
#include "nymea_log_targets.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>

namespace vandrel::nymea {

bool PendingRequests::insert(std::uint32_t wire_id, PendingRequest&& request) {
    std::lock_guard lock(mutex_);
    // try_emplace moves from `request` only when the key is new, so on a duplicate wire id the
    // caller still holds its reply sender.
    return entries_.try_emplace(wire_id, std::move(request)).second;
}

std::optional<PendingRequest> PendingRequests::take(std::uint32_t wire_id) {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(wire_id);
    if (found == entries_.end()) {
        return std::nullopt;
    }
    // The entry is moved out before erasing it, because erasing destroys the stored value.
    std::optional<PendingRequest> taken(std::move(found->second));
    entries_.erase(found);
    return taken;
}

void PendingRequests::expire(std::uint32_t wire_id) {
    // Declared before the lock guard, so it is destroyed after the mutex is released: the dropped
    // reply sender is never destroyed while the lock is held.
    std::optional<PendingRequest> dropped;
    std::lock_guard lock(mutex_);
    auto found = entries_.find(wire_id);
    if (found == entries_.end()) {
        return;
    }
    expired_.emplace_back(wire_id, ExpiredRequest{found->second.caller_id});
    // A bounded FIFO: the 1025th expiry evicts the oldest entry, and a late reply to that evicted
    // request then reaches `notifications` under its bare wire id.
    if (expired_.size() > kExpiredMemory) {
        expired_.pop_front();
    }
    dropped.emplace(std::move(found->second));
    entries_.erase(found);
}

std::optional<ExpiredRequest> PendingRequests::take_expired(std::uint32_t wire_id) {
    std::lock_guard lock(mutex_);
    // A linear search over at most kExpiredMemory entries, oldest first.
    auto found = std::find_if(expired_.begin(), expired_.end(),
                              [wire_id](const auto& entry) { return entry.first == wire_id; });
    if (found == expired_.end()) {
        return std::nullopt;
    }
    auto expired = found->second;
    expired_.erase(found);
    return expired;
}

std::size_t PendingRequests::clear() {
    // Swapped out under the lock and destroyed after it is released, as in `expire`; the count
    // comes from the swapped-out map.
    std::unordered_map<std::uint32_t, PendingRequest> dropped;
    std::lock_guard lock(mutex_);
    dropped.swap(entries_);
    return dropped.size();
}

std::size_t PendingRequests::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

bool PendingRequests::contains(std::uint32_t wire_id) const {
    std::lock_guard lock(mutex_);
    return entries_.contains(wire_id);
}

std::string PendingRequests::debug() const {
    // An ordered map, so the text lists wire ids in ascending order. It is filled under the lock
    // and formatted after the lock is released.
    std::map<std::uint32_t, std::uint32_t> ids;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [wire_id, request] : entries_) {
            // A request of the daemon's own has no caller's id and shows its wire id twice, e.g.
            // 3: 3.
            ids.emplace(wire_id, request.caller_id.value_or(wire_id));
        }
    }
    std::string out = "{";
    for (const auto& [wire_id, caller_id] : ids) {
        // A size above 1 means an entry follows the opening brace.
        if (out.size() > 1) {
            out += ", ";
        }
        out += fmt::format("{}: {}", wire_id, caller_id);
    }
    out += '}';
    return out;
}

boost::asio::awaitable<void> route_message(common::NymeaResponse message, PendingRequests& pending,
                                           const async::Sender<common::NymeaResponse>& notifications) {
    // The check avoids building `pending.debug()`, which takes the mutex, when debug logging is
    // off.
    if (log::enabled(log::Level::Debug, kClientTarget)) {
        log::write(log::Level::Debug, kClientTarget,
                   {{"response.id", std::to_string(message.id)},
                    {"response.error", json::debug_text(message.error)},
                    {"response.status", json::debug_text(message.status)}},
                   "Forwarding response w/ id {} | Pending list: {}", message.id, pending.debug());
    }
    // A negative id cannot be a wire id; casting it would wrap to a large unsigned number.
    if (message.id < 0) {
        log::warn(kClientTarget, "Received Nymea response with negative ID {}, indicating a parse error: {}",
                  message.id, json::debug_text(message.error));
        co_return;
    }
    const auto wire_id = static_cast<std::uint32_t>(message.id);
    // nymead numbers its notifications on its own, so only a message without a notification name can be the
    // reply to one of our requests.
    if (!message.notification) {
        if (auto waiting = pending.take(wire_id)) {
            // The caller's id is restored before delivery, e.g. wire id 4 sent for cloud id 42
            // reaches its caller as 42.
            message.id = waiting->caller_id.value_or(wire_id);
            if (auto sent = waiting->reply.send(std::move(message)); !sent) {
                log::error(kClientTarget, "Pending channel closed, discarding message: {}",
                           json::debug_text(sent.error().item));
            }
            co_return;
        }
        // Only a request that has no live entry is looked up among the expired ones.
        if (auto expired = pending.take_expired(wire_id)) {
            // The wire id of the daemon's own request is a number of the client's counter, which a cloud
            // command in flight may use as its id too: sent on, the reply would be published as that
            // command's answer.
            if (!expired->caller_id) {
                log::warn(kClientTarget,
                          "Discarding late response w/ id {} to a request of the daemon's own that timed out",
                          wire_id);
                co_return;
            }
            // A late reply to a cloud command goes on to `notifications` under the cloud's id.
            message.id = *expired->caller_id;
        }
    }
    // Awaits room in the channel, which holds back the rest of the batch.
    if (auto sent = co_await notifications.send(std::move(message)); !sent) {
        log::error(kClientTarget, "Notification channel closed, discarding message: {}",
                   sent.error().to_string());
    }
}

boost::asio::awaitable<void> reader_task(async::Receiver<Batch> batches, async::CancellationToken token,
                                         std::shared_ptr<PendingRequests> pending,
                                         async::Sender<common::NymeaResponse> notifications) {
    for (;;) {
        auto next = co_await async::select(async::cancelled(token), async::receive_from(batches));
        // Alternative 0 is the cancellation, alternative 1 the received batch.
        if (next.index() == 0) {
            log::info(kClientTarget, "Cancellation token is cancelled, stopping reader task.");
            co_return;
        }
        auto batch = std::move(std::get<1>(next));
        // An empty result means the batch channel has closed.
        if (!batch) {
            // Every stream reader is gone; only the token can end the task now.
            co_await token.cancelled();
            log::info(kClientTarget, "Cancellation token is cancelled, stopping reader task.");
            co_return;
        }
        // One message after the other: a notification never overtakes the one before it.
        for (auto& item : *batch) {
            if (auto* failure = std::get_if<common::NymeaIdError>(&item)) {
                log::error(kClientTarget,
                           "Unable to forward response. Error parsing the response json slice: {}",
                           failure->to_string());
                // A value that could not be read is only logged; the messages after it in the
                // batch are still routed.
                continue;
            }
            co_await route_message(std::move(std::get<common::NymeaResponse>(item)), *pending, notifications);
        }
    }
}

}  // namespace vandrel::nymea
