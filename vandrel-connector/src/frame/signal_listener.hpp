#pragma once

// Turns SIGTERM and SIGINT into a cancellation of the root token. The two signals are blocked in every
// thread (the mask is set before the runtime starts its threads, which inherit it) and read from a signalfd
// on the runtime, so no signal handler runs and no thread waits for them alone.

#include "async/cancellation.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <system_error>

namespace vandrel::daemon {

// Blocks SIGTERM and SIGINT in the calling thread and in every thread it starts afterwards.
std::error_code block_termination_signals();

// Starts the listener on `executor`. It acts on the first SIGTERM or SIGINT and then ends; the signals stay
// blocked, so a later one is never delivered and has no effect. The process stops when the signalfd cannot
// be created.
void start_signal_listener(const boost::asio::any_io_executor& executor, async::CancellationToken token);

}  // namespace vandrel::daemon
