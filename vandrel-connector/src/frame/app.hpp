#pragma once

// The daemon's top-level routine: logging, command line, root token, signal listener, daemon loop.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace vandrel::daemon {

// The runtime's worker threads, the main thread among them. The daemon's work is a handful of sockets and a
// refresh every few minutes, and whatever blocks runs on threads of its own: two workers keep it going while
// one writes a log record, and a gateway's few cores need no more (each thread also costs a stack and a
// malloc arena).
inline constexpr std::size_t kRuntimeThreads = 2;

struct AppOptions {
    // The process arguments, the program path first.
    std::vector<std::string> args;
    // Values of the log-filter variable and of NO_COLOR; absent when unset or not UTF-8.
    std::optional<std::string> log_filter;
    std::optional<std::string> no_color;
    std::string journal_socket = "/run/systemd/journal/socket";
    // How blocking SIGTERM and SIGINT went; it must be done before the runtime starts its threads.
    std::error_code signal_block_error;
};

// The exit status: 0 after the daemon loop has ended; the command line's status when it ends the process
// instead (help, version, usage error), its text already written.
boost::asio::awaitable<int> async_main(AppOptions options);

}  // namespace vandrel::daemon
