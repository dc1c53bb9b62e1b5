#pragma once

// The seams of the nymea client: what a deployment never changes but a test must control.

#include "model/backoff.hpp"

#include <chrono>
#include <cstddef>
#include <functional>

namespace vandrel::nymea {

struct ClientOptions {
    // Jitter of the reconnect back-off, in whole milliseconds from 0 to 500.
    common::JitterSource backoff_jitter = common::thread_jitter_millis;
    // Maps a computed back-off delay to the time actually slept; tests record the delays and sleep briefly.
    std::function<std::chrono::nanoseconds(common::BackoffDuration)> backoff_sleep =
        [](common::BackoffDuration delay) { return delay.to_chrono(); };
    // How long a request waits for its reply.
    std::chrono::nanoseconds reply_timeout = std::chrono::seconds(30);
    // How long one TCP connect attempt (name resolution included) may take.
    std::chrono::nanoseconds connect_timeout = std::chrono::seconds(10);
    // The largest message nymead may send; a peer that exceeds it is disconnected.
    std::size_t max_message_bytes = 64 * 1024 * 1024;
};

}  // namespace vandrel::nymea
