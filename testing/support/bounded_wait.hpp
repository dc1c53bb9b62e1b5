#pragma once

// Waiting, within a bound, for what other threads or processes bring about by themselves, so that a broken
// test fails (and a peer or benchmark gives up) instead of hanging.

#include <chrono>
#include <functional>

namespace vandrel::testing {

// Polls `condition` every few milliseconds for at most `limit`; whether it came to hold.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::seconds(5));

// The same with the longer default that waits on brokers and other processes take.
inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return eventually(done, timeout);
}

}  // namespace vandrel::testing
