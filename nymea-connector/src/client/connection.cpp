#include "client/connection.hpp"

#include "async/oneshot.hpp"
#include "async/select.hpp"
#include "client/handshake.hpp"
#include "client/stream_reader.hpp"
#include "client/stream_writer.hpp"
#include "log/log.hpp"
#include "nymea_log_targets.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <charconv>

namespace vandrel::nymea {

namespace {

using boost::asio::ip::tcp;
using Socket = std::shared_ptr<tcp::socket>;
constexpr auto kAwaitTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

enum class TaskEnd { Success, Failure, Crashed };

// Starts one connection task on `executor`; its end arrives on the returned receiver (closed when the task
// was destroyed before it ended). A task that fails cancels the connection's token at once, so that the
// handshake and every request waiting on this connection end now, not at their time-outs.
async::oneshot::Receiver<TaskEnd> start_task(const boost::asio::any_io_executor& executor,
                                             boost::asio::awaitable<bool> task,
                                             async::CancellationToken disconnect_token) {
    auto [sender, receiver] = async::oneshot::channel<TaskEnd>();
    auto report = std::make_shared<async::oneshot::Sender<TaskEnd>>(std::move(sender));
    auto on_end = [report, disconnect_token](std::exception_ptr crash, bool success) {
        if (crash || !success) {
            disconnect_token.cancel();
        }
        (void)report->send(crash ? TaskEnd::Crashed : success ? TaskEnd::Success : TaskEnd::Failure);
    };
    boost::asio::co_spawn(executor, std::move(task), std::move(on_end));
    return std::move(receiver);
}

ClientResult<void> task_result(const async::oneshot::ReceiveResult<TaskEnd>& end) {
    if (!end || *end == TaskEnd::Crashed) {
        return NymeaClientError::io(std::string("handling failed"));
    }
    if (*end == TaskEnd::Failure) {
        return NymeaClientError::io(std::string("tcp client failed"));
    }
    return {};
}

// The first failure of the two tasks, or success when both succeeded. After a failure the other task is still
// running; `other` then holds it.
boost::asio::awaitable<ClientResult<void>> join_connection_tasks(async::oneshot::Receiver<TaskEnd>& writer,
                                                                 async::oneshot::Receiver<TaskEnd>& reader,
                                                                 async::oneshot::Receiver<TaskEnd>*& other) {
    auto first =
        co_await async::select(async::oneshot::receive_from(writer), async::oneshot::receive_from(reader));
    other = first.index() == 0 ? &reader : &writer;
    const auto& first_end = first.index() == 0 ? std::get<0>(first) : std::get<1>(first);
    if (auto first_result = task_result(first_end); !first_result) {
        co_return first_result;
    }
    auto second = co_await other->receive();
    other = nullptr;
    co_return task_result(second);
}

// Ends the socket for both tasks once a token ends the connection. Cancelling alone aborts only the operation
// pending at that instant and is lost between two partial writes of a long line; after the shutdown every
// later read and write fails at once, whether nymead still reads or not.
boost::asio::awaitable<void> watch_connection(Socket socket, async::CancellationToken token,
                                              async::CancellationToken disconnect_token,
                                              async::CancellationToken finished) {
    co_await async::select(async::cancelled(token), async::cancelled(disconnect_token),
                           async::cancelled(finished));
    boost::system::error_code ignored;
    socket->shutdown(tcp::socket::shutdown_both, ignored);
    socket->cancel(ignored);
    // A shutdown ends the connection for the requests waiting on it too: the handshake and every request
    // would otherwise wait on to their reply time-outs for a nymead that never answers.
    if (token.is_cancelled()) {
        disconnect_token.cancel();
    }
}

boost::asio::awaitable<void> sleep_for(std::chrono::nanoseconds delay) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
    co_await timer.async_wait(kAwaitTuple);
}

void drain(async::Receiver<QueuedLine>& queue) {
    while (queue.try_receive()) {
    }
}

// One connection, from connect to the end of its tasks; fails with an `Io` error, whose text the retry loop
// logs.
boost::asio::awaitable<ClientResult<void>> run_connection(RetryInputs& in) {
    const std::string address = in.address;
    auto connected = co_await connect_to(address, in.options.connect_timeout);
    if (!connected) {
        co_return connected.error();
    }
    auto socket = std::move(*connected);
    async::CancellationToken disconnect_token;
    log::info(kClientTarget, "created new nymea connection to {}", address);
    in.backoff.current_delay = common::BackoffDuration::from_secs(1);

    // Lines queued while there was no connection belong to requests that have ended (or end right below) as
    // disconnected.
    drain(*in.priority_queue);
    drain(*in.request_queue);
    cancel_pending_requests(*in.client->pending_requests);
    {
        auto current = co_await in.client->disconnect_token.write();
        *current = disconnect_token;
    }

    async::CancellationToken handshake_gate;
    async::CancellationToken finished;
    const auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(executor, watch_connection(socket, in.token, disconnect_token, finished),
                          boost::asio::detached);
    auto writer = start_task(executor,
                             write_nymea_stream(socket, handshake_gate, in.token, disconnect_token,
                                                in.priority_queue, in.request_queue),
                             disconnect_token);
    auto reader = start_task(executor,
                             read_nymea_stream(socket, disconnect_token, in.token, in.batches,
                                               in.options.max_message_bytes, in.options.give_back_memory),
                             disconnect_token);
    log::info(kClientTarget, "Spawned nymea connection tasks: writer and reader");

    auto hello = co_await initial_handshake(in.client, in.cloud_config);
    if (!hello) {
        // Ended by a shutdown, the handshake has not failed.
        if (!in.token.is_cancelled()) {
            log::error(kClientTarget, "Initial nymea handshake failed: {}", hello.error().debug());
        }
        disconnect_token.cancel();
    } else if (!disconnect_token.is_cancelled()) {
        log::info(kClientTarget, "Initial handshake was successful");
        handshake_gate.cancel();
    }
    // Otherwise the connection ended under the handshake, whose later steps then failed at once; the join
    // below tells why it ended.

    async::oneshot::Receiver<TaskEnd>* still_running = nullptr;
    auto joined = co_await join_connection_tasks(writer, reader, still_running);
    if (joined) {
        // Ended, though not failed: no later connection may write a line queued for this one.
        disconnect_token.cancel();
        finished.cancel();
        log::info(kClientTarget, "Nymea Connection tasks finished successfully.");
        co_return ClientResult<void>();
    }
    disconnect_token.cancel();
    cancel_pending_requests(*in.client->pending_requests);
    log::error(kClientTarget, "Error in nymea connection tasks: {}", joined.error().io_text());
    // The other task ends right after the cancellation; waiting for it keeps two connections from ever using
    // the write queues at the same time.
    if (still_running) {
        (void)co_await still_running->receive();
    }
    finished.cancel();
    co_return NymeaClientError::io(std::string("Nymea Connection tasks failed"));
}

}  // namespace

ClientResult<ParsedAddress> parse_address(const std::string& address) {
    std::string host;
    std::string port;
    if (!address.empty() && address.front() == '[') {
        const auto close = address.find("]:");
        if (close == std::string::npos) {
            return NymeaClientError::io(std::string("invalid socket address"));
        }
        host = address.substr(1, close - 1);
        port = address.substr(close + 2);
    } else {
        const auto colon = address.rfind(':');
        if (colon == std::string::npos) {
            return NymeaClientError::io(std::string("invalid socket address"));
        }
        host = address.substr(0, colon);
        port = address.substr(colon + 1);
    }
    std::uint16_t number = 0;
    const auto* end = port.data() + port.size();
    if (port.empty() || std::from_chars(port.data(), end, number).ptr != end) {
        return NymeaClientError::io(std::string("invalid port value"));
    }
    return ParsedAddress{std::move(host), std::move(port)};
}

boost::asio::awaitable<ClientResult<Socket>> connect_to(const std::string& address,
                                                        std::chrono::nanoseconds timeout) {
    auto parsed = parse_address(address);
    if (!parsed) {
        co_return parsed.error();
    }
    const auto& target = *parsed;
    const auto executor = co_await boost::asio::this_coro::executor;
    auto socket = std::make_shared<tcp::socket>(executor);
    auto resolver = std::make_shared<tcp::resolver>(executor);

    // The time limit aborts whatever step is running. On a multi-threaded executor the timer's handler can
    // run while the connect completes, so one atomic decides who finished first: a socket that connected is
    // never cancelled afterwards by a late timer.
    enum : int { kRunning, kFinished, kExpired };
    auto state = std::make_shared<std::atomic<int>>(kRunning);
    auto expired = [state] { return state->load() == kExpired; };
    auto finish = [state] {
        int running = kRunning;
        return state->compare_exchange_strong(running, kFinished);
    };
    boost::asio::steady_timer limit(executor, timeout);
    limit.async_wait([socket, resolver, state](boost::system::error_code error) {
        int running = kRunning;
        if (!error && state->compare_exchange_strong(running, kExpired)) {
            resolver->cancel();
            boost::system::error_code ignored;
            socket->cancel(ignored);
        }
    });
    const auto timed_out = [] { return NymeaClientError::io(std::string("connection timed out")); };

    std::vector<tcp::endpoint> endpoints;
    boost::system::error_code parse_error;
    const auto literal = boost::asio::ip::make_address(target.host, parse_error);
    const auto port = static_cast<std::uint16_t>(std::stoul(target.port));
    if (!parse_error) {
        endpoints.emplace_back(literal, port);
    } else {
        auto [error, results] = co_await resolver->async_resolve(target.host, target.port, kAwaitTuple);
        if (expired()) {
            co_return timed_out();
        }
        if (error) {
            co_return NymeaClientError::io(error);
        }
        for (const auto& entry : results) {
            endpoints.push_back(entry.endpoint());
        }
        if (endpoints.empty()) {
            co_return NymeaClientError::io(std::string("could not resolve to any address"));
        }
    }

    boost::system::error_code last_error;
    for (const auto& endpoint : endpoints) {
        boost::system::error_code ignored;
        socket->close(ignored);
        auto [error] = co_await socket->async_connect(endpoint, kAwaitTuple);
        if (expired()) {
            co_return timed_out();
        }
        if (!error) {
            // With nothing listening on a loopback port inside the ephemeral range, the
            // kernel can pick that very port as our source port and connect the socket to
            // itself; it would then read its own requests as nymead's replies.
            if (is_self_connected(*socket)) {
                last_error = boost::asio::error::connection_refused;
                continue;
            }
            if (!finish()) {
                co_return timed_out();
            }
            limit.cancel();
            // Every line is a whole request written at once, and a cloud command waits for its reply: Nagle's
            // algorithm would only hold a line back while an earlier one is unacknowledged.
            socket->set_option(tcp::no_delay(true), ignored);
            co_return socket;
        }
        last_error = error;
    }
    finish();
    limit.cancel();
    co_return NymeaClientError::io(last_error);
}

bool is_self_connected(const boost::asio::ip::tcp::socket& socket) {
    boost::system::error_code local_error;
    boost::system::error_code remote_error;
    auto local = socket.local_endpoint(local_error);
    auto remote = socket.remote_endpoint(remote_error);
    return !local_error && !remote_error && local == remote;
}

std::size_t cancel_pending_requests(PendingRequests& pending) {
    const auto count = pending.size();
    if (count == 0) {
        return 0;
    }
    log::warn(kClientTarget, "Cancelling {} pending nymea request(s) due to TCP disconnect", count);
    return pending.clear();
}

boost::asio::awaitable<void> run_with_retry(RetryInputs inputs) {
    std::uint32_t attempt = 0;
    for (;;) {
        if (inputs.token.is_cancelled()) {
            log::info(kClientTarget,
                      "Nymea run_with_retry: Global cancellation detected. Stopping retry loop.");
            co_return;
        }
        auto ended = co_await run_connection(inputs);
        if (!ended) {
            log::error(kClientTarget, "Error in connection tasks: {}", ended.error().io_text());
        } else {
            log::info(kClientTarget, "Nymea Connection tasks stopped. Checking global cancellation status.");
            if (inputs.token.is_cancelled()) {
                co_return;
            }
            log::warn(kClientTarget,
                      "Nymea connection tasks unexpectedly exited with Ok(()); retrying connection...");
        }
        if (inputs.token.is_cancelled()) {
            co_return;
        }
        const auto delay = common::next_backoff_delay(inputs.backoff, inputs.options.backoff_jitter);
        ++attempt;
        const float seconds = static_cast<float>(delay.secs) + static_cast<float>(delay.nanos) / 1e9F;
        log::warn(kClientTarget, "Next connection attempt (number {}) in {} seconds...", attempt, seconds);
        // Not cut short by a cancellation: the check at the top of the loop follows it.
        co_await sleep_for(inputs.options.backoff_sleep(delay));
    }
}

}  // namespace vandrel::nymea
