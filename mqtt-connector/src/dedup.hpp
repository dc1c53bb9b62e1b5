#pragma once

// Request UUIDs of the cloud commands seen lately, so that a re-delivery of the same command is not executed
// twice. The window slides: every repeat renews the time seen.

#include "json/uuid.hpp"
#include "responsemap.hpp"

#include <boost/functional/hash.hpp>

#include <chrono>
#include <mutex>
#include <unordered_map>

namespace vandrel::mqtt {

class DedupSet {
  public:
    explicit DedupSet(std::chrono::nanoseconds window, NowFn now = &Clock::now);

    // True when the UUID was seen less than the window ago; records it with the current time either way.
    bool check_and_record(const json::Uuid& request_id);
    // Forgets the UUIDs not seen for the window or longer.
    void purge_stale();
    std::size_t size() const;

  private:
    const std::chrono::nanoseconds window_;
    const NowFn now_;
    mutable std::mutex mutex_;
    std::unordered_map<json::Uuid, Clock::time_point, boost::hash<json::Uuid>> seen_;
};

}  // namespace vandrel::mqtt
