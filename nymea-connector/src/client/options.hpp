#pragma once

// The seams of the nymea client: what a deployment never changes but a test must control.

#include "model/backoff.hpp"
#include "util/heap.hpp"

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
    // The largest message nymead may send; a peer that exceeds it is disconnected. The largest reply of a
    // real installation is the thing classes of all its plugins (a raw cloud request may ask for them): the
    // test peer's sample takes 0.7 to 3.2 KB per class, and a thousand classes of 3.2 KB make 3.2 MB, 40% of
    // this bound. Reading a message just under it may take about 115 MiB (see kTreeBytesAtMost), within
    // half of the unit's MemoryMax (256 MiB), where twice this bound would pass it.
    std::size_t max_message_bytes = 8 * 1024 * 1024;
    // Gives the heap's freed pages back to the system; called once a message of more than a MiB has been
    // dealt with.
    std::function<void()> give_back_memory = util::give_back_freed_heap;
};

}  // namespace vandrel::nymea
