#pragma once

// The writer of one connection: takes lines from the two write queues and writes them to nymead, only
// priority lines until the connection's handshake gate opens.

#include "async/cancellation.hpp"
#include "client/client.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>

namespace vandrel::nymea {

// Ends with true (success) when the client's token is cancelled or a queue is closed, with false when the
// connection's token is cancelled or a write fails. Shuts the sending direction down when it ends. Runs on
// the connection's strand.
boost::asio::awaitable<bool> write_nymea_stream(std::shared_ptr<boost::asio::ip::tcp::socket> socket,
                                                async::CancellationToken handshake_gate,
                                                async::CancellationToken token,
                                                async::CancellationToken disconnect_token,
                                                std::shared_ptr<async::Receiver<QueuedLine>> priority_queue,
                                                std::shared_ptr<async::Receiver<QueuedLine>> request_queue);

}  // namespace vandrel::nymea
