/*
 * Remembers when each request UUID was last seen, behind one mutex so that callers on several
 * threads share one map. `check_and_record` both answers and renews the time, and `purge_stale`
 * later drops entries the window has passed.
 */
#include "dedup.hpp"

#include "log/log.hpp"
#include "mqtt_log_targets.hpp"

namespace vandrel::mqtt {

DedupSet::DedupSet(std::chrono::nanoseconds window, NowFn now) : window_(window), now_(std::move(now)) {}

bool DedupSet::check_and_record(const json::Uuid& request_id) {
    const auto now = now_();
    std::lock_guard lock(mutex_);
    auto [it, inserted] = seen_.try_emplace(request_id, now);
    if (inserted) {
        return false;
    }
    // A time after now (the clock cannot go back, but a test clock can) counts as a repeat.
    const bool repeat = it->second > now || now - it->second < window_;
    it->second = now;
    return repeat;
}

void DedupSet::purge_stale() {
    const auto now = now_();
    std::size_t removed = 0;
    {
        std::lock_guard lock(mutex_);
        // Same boundary as `check_and_record`: an entry exactly one window old is removed, and one
        // stamped in the future is kept.
        removed = std::erase_if(
            seen_, [&](const auto& entry) { return entry.second <= now && now - entry.second >= window_; });
    }
    // The log is written after the lock is released, so logging never holds up callers.
    if (removed != 0) {
        log::write(log::Level::Trace, kDedupTarget, {{"removed", std::to_string(removed)}},
                   "Dedup set cleanup");
    }
}

std::size_t DedupSet::size() const {
    std::lock_guard lock(mutex_);
    return seen_.size();
}

}  // namespace vandrel::mqtt
