#pragma once

// The reader of one connection: reads the socket and hands each read's messages on, in stream order.

#include "async/cancellation.hpp"
#include "async/channel.hpp"
#include "client/stream_framer.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <functional>
#include <memory>

namespace vandrel::nymea {

// The reader of one connection: ends with true (success) when the client's token is cancelled or the batch
// channel is closed, with false when the connection's token is cancelled, the server closes the stream, a
// read fails or nymead sends a message beyond the bound. Runs on the connection's strand; whoever cancels a
// token also shuts the socket down on that strand, which ends a pending or later read at once. After a
// message of more than a MiB, `give_back_memory` is called when the next bytes arrive.
boost::asio::awaitable<bool> read_nymea_stream(std::shared_ptr<boost::asio::ip::tcp::socket> socket,
                                               async::CancellationToken disconnect_token,
                                               async::CancellationToken token, async::Sender<Batch> batches,
                                               std::size_t max_message_bytes,
                                               std::function<void()> give_back_memory);

}  // namespace vandrel::nymea
