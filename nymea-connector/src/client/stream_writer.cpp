#include "client/stream_writer.hpp"

#include "async/select.hpp"
#include "client/errors.hpp"
#include "log/log.hpp"
#include "nymea_log_targets.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <optional>
#include <string_view>
#include <vector>

namespace vandrel::nymea {

namespace {

enum class Outcome { Written, Skipped };

struct ShutdownOnExit {
    boost::asio::ip::tcp::socket& socket;
    ~ShutdownOnExit() {
        boost::system::error_code ignored;
        socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
    }
};

// Lines that are already waiting when the writer takes one go out with it in a single write, up to this
// many bytes: a burst of requests costs one system call, not one per line.
constexpr std::size_t kBatchBytes = 64 * 1024;
constexpr std::size_t kBatchLines = 64;

struct Taken {
    QueuedLine line;
    bool priority = false;
    // Set once the writer has claimed the line from its request.
    bool claimed = false;
};

// Takes the lines that wait right now, priority lines first, ordinary ones only once the gate is open; none
// once a token has ended the connection.
void take_waiting(std::vector<Taken>& batch, std::size_t bytes, const async::CancellationToken& token,
                  const async::CancellationToken& disconnect_token,
                  async::Receiver<QueuedLine>& priority_queue, async::Receiver<QueuedLine>& request_queue,
                  bool gate_open) {
    while (batch.size() < kBatchLines && bytes < kBatchBytes && !token.is_cancelled() &&
           !disconnect_token.is_cancelled()) {
        bool priority = true;
        auto next = priority_queue.try_receive();
        if (!next && gate_open) {
            priority = false;
            next = request_queue.try_receive();
        }
        if (!next) {
            return;
        }
        bytes += next->line.size();
        batch.push_back(Taken{std::move(*next), priority});
    }
}

// Writes the lines whose requests still wait, in their order; a failed write gives its `Io` error back, and
// the caller logs it unless a cancelled token aborted the write.
boost::asio::awaitable<ClientResult<Outcome>> write_lines(boost::asio::ip::tcp::socket& socket,
                                                          std::vector<Taken>& batch) {
    std::vector<boost::asio::const_buffer> buffers;
    buffers.reserve(batch.size());
    for (auto& taken : batch) {
        // A request that already gave up (time-out, disconnect) was reported as failed: its line must not
        // follow.
        if (!taken.line.ticket->claim_for_writing()) {
            log::debug(kClientTarget, "Dropping the line of a request that no longer waits: {}",
                       taken.line.line);
            continue;
        }
        taken.claimed = true;
        buffers.push_back(boost::asio::buffer(taken.line.line));
    }
    if (buffers.empty()) {
        co_return Outcome::Skipped;
    }
    auto [error, written] =
        co_await boost::asio::async_write(socket, buffers, boost::asio::as_tuple(boost::asio::use_awaitable));
    (void)written;
    if (error) {
        co_return NymeaClientError::io(error);
    }
    co_return Outcome::Written;
}

enum class Event { Cancelled, Disconnected, GateOpened, PriorityLine, Line };

struct WriterNext {
    Event event;
    std::optional<QueuedLine> line;
};

// Fixed order: the client's token, the connection's token, then (gate closed) the gate and priority lines
// only, or (gate open) priority lines before ordinary ones.
boost::asio::awaitable<WriterNext> next_line(const async::CancellationToken& token,
                                             const async::CancellationToken& disconnect_token,
                                             const async::CancellationToken& handshake_gate,
                                             async::Receiver<QueuedLine>& priority_queue,
                                             async::Receiver<QueuedLine>& request_queue, bool gate_open) {
    if (!gate_open) {
        auto next = co_await async::select_in_order(
            async::cancelled(token), async::cancelled(disconnect_token), async::cancelled(handshake_gate),
            async::receive_from(priority_queue));
        if (next.index() == 3) {
            WriterNext line{Event::PriorityLine, std::move(std::get<3>(next))};
            co_return line;
        }
        co_return WriterNext{static_cast<Event>(next.index()), std::nullopt};
    }
    auto next = co_await async::select_in_order(async::cancelled(token), async::cancelled(disconnect_token),
                                                async::receive_from(priority_queue),
                                                async::receive_from(request_queue));
    if (next.index() == 2) {
        WriterNext line{Event::PriorityLine, std::move(std::get<2>(next))};
        co_return line;
    }
    if (next.index() == 3) {
        WriterNext line{Event::Line, std::move(std::get<3>(next))};
        co_return line;
    }
    co_return WriterNext{static_cast<Event>(next.index()), std::nullopt};
}

void log_sent(bool priority, bool gate_open, const std::string& line) {
    if (!priority) {
        log::debug(kClientTarget, "Sent request via tcp to nymea: {}", line);
    } else if (gate_open) {
        log::debug(kClientTarget, "Sent priority request via tcp to nymea: {}", line);
    } else {
        log::debug(kClientTarget, "Sent priority request via tcp to nymea (pre-handshake): {}", line);
    }
}

bool stopped_by_token() {
    log::info(kClientTarget, "Cancellation token was cancelled. Stopping nymea writer task.");
    return true;
}

bool stopped_by_disconnect() {
    log::info(kClientTarget, "Nymea connection was cancelled. Stopping nymea writer task.");
    return false;
}

}  // namespace

boost::asio::awaitable<bool> write_nymea_stream(std::shared_ptr<boost::asio::ip::tcp::socket> socket,
                                                async::CancellationToken handshake_gate,
                                                async::CancellationToken token,
                                                async::CancellationToken disconnect_token,
                                                std::shared_ptr<async::Receiver<QueuedLine>> priority_queue,
                                                std::shared_ptr<async::Receiver<QueuedLine>> request_queue) {
    ShutdownOnExit shutdown{*socket};
    // A write aborted because a token was cancelled ends the task by that token, not as a write failure.
    auto after_failed_write = [&]() -> std::optional<bool> {
        if (token.is_cancelled()) {
            return stopped_by_token();
        }
        if (disconnect_token.is_cancelled()) {
            return stopped_by_disconnect();
        }
        return std::nullopt;
    };

    bool gate_open = handshake_gate.is_cancelled();
    std::vector<Taken> batch;
    for (;;) {
        auto next = co_await next_line(token, disconnect_token, handshake_gate, *priority_queue,
                                       *request_queue, gate_open);
        if (next.event == Event::Cancelled) {
            co_return stopped_by_token();
        }
        if (next.event == Event::Disconnected) {
            co_return stopped_by_disconnect();
        }
        if (next.event == Event::GateOpened) {
            log::debug(kClientTarget,
                       "Handshake gate opened; writer task will now drain non-priority requests.");
            gate_open = true;
        } else if (!next.line) {
            if (next.event == Event::PriorityLine) {
                log::info(kClientTarget, "Priority request channel closed. Stopping nymea writer task.");
            } else {
                log::info(kClientTarget, "Request channel closed. Stopping nymea writer task.");
            }
            co_return true;
        } else {
            batch.clear();
            batch.push_back(Taken{std::move(*next.line), next.event == Event::PriorityLine});
            take_waiting(batch, batch.front().line.line.size(), token, disconnect_token, *priority_queue,
                         *request_queue, gate_open);
            const auto outcome = co_await write_lines(*socket, batch);
            if (!outcome) {
                if (auto stopped = after_failed_write()) {
                    co_return *stopped;
                }
                log::error(kClientTarget, "Error writing to the stream: {}", outcome.error().io_text());
                co_return false;
            }
            if (*outcome == Outcome::Written && log::enabled(log::Level::Debug, kClientTarget)) {
                for (const auto& taken : batch) {
                    if (taken.claimed) {
                        log_sent(taken.priority, gate_open, taken.line.line);
                    }
                }
            }
        }
    }
}

}  // namespace vandrel::nymea
