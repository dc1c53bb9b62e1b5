#pragma once

// Keeps the client connected to nymead: connect, prepare the client for the new connection, start its writer
// and stream reader, run the handshake, open the gate, wait for the connection's end, back off, connect
// again.

#include "async/cancellation.hpp"
#include "async/channel.hpp"
#include "client/client.hpp"
#include "client/errors.hpp"
#include "client/options.hpp"
#include "client/pending.hpp"
#include "model/backoff.hpp"
#include "nymea/cloud_configuration.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <string>

namespace vandrel::nymea {

// What an address text names: a socket address used directly ("127.0.0.1:2223", "[::1]:2223") or a host name
// and a port to resolve ("localhost:2223").
struct ParsedAddress {
    std::string host;
    std::string port;
};
// An `Io` error when the address does not have that form.
ClientResult<ParsedAddress> parse_address(const std::string& address);

// A connected socket on the caller's executor, or the I/O error of the last attempt. Resolving and connecting
// together may take at most `timeout`.
boost::asio::awaitable<ClientResult<std::shared_ptr<boost::asio::ip::tcp::socket>>> connect_to(
    const std::string& address, std::chrono::nanoseconds timeout);

// Empties the pending table; each waiting request ends as disconnected. The number removed.
std::size_t cancel_pending_requests(PendingRequests& pending);

// True when a connected socket's source and destination are the same address and port.
bool is_self_connected(const boost::asio::ip::tcp::socket& socket);

struct RetryInputs {
    std::string address;
    common::RetryBackoff backoff;
    async::CancellationToken token;
    std::shared_ptr<NymeaClient> client;
    async::UnboundedSender<CloudConfiguration> cloud_config;
    std::shared_ptr<async::Receiver<QueuedLine>> priority_queue;
    std::shared_ptr<async::Receiver<QueuedLine>> request_queue;
    async::Sender<Batch> batches;
    ClientOptions options;
};

// Ends only when the client's token is cancelled. Must run on a strand: the socket, the connection's tasks
// and the timers all use this task's executor.
boost::asio::awaitable<void> run_with_retry(RetryInputs inputs);

}  // namespace vandrel::nymea
