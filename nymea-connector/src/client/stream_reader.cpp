#include "client/stream_reader.hpp"

#include "log/log.hpp"
#include "nymea_log_targets.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <utility>

namespace vandrel::nymea {

namespace {

// A large reply takes a read per 16 KiB, a few microseconds each; the buffer is allocated without filling
// it, so only the part the replies actually reach is ever resident.
constexpr std::size_t kReadBufferBytes = 16 * 1024;

}  // namespace

boost::asio::awaitable<bool> read_nymea_stream(std::shared_ptr<boost::asio::ip::tcp::socket> socket,
                                               async::CancellationToken disconnect_token,
                                               async::CancellationToken token, async::Sender<Batch> batches,
                                               std::size_t max_message_bytes,
                                               std::function<void()> give_back_memory) {
    StreamFramer framer(max_message_bytes);
    // A large message's tree lives on in the tasks that route, dispatch and forward it; by the time nymead
    // sends anything again (it reports state changes every few seconds) they are done with it.
    bool large_message_in_flight = false;
    const auto read_buffer = std::make_unique_for_overwrite<char[]>(kReadBufferBytes);
    for (;;) {
        // Checked on the connection's strand right before each read, so a cancellation either comes first or
        // aborts the read.
        if (token.is_cancelled()) {
            log::info(kClientTarget, "Cancellation token was cancelled. Stopping nymea reader task.");
            co_return true;
        }
        if (disconnect_token.is_cancelled()) {
            log::info(kClientTarget, "Nymea connection was cancelled. Stopping nymea reader task.");
            co_return false;
        }
        auto [error, count] =
            co_await socket->async_read_some(boost::asio::buffer(read_buffer.get(), kReadBufferBytes),
                                             boost::asio::as_tuple(boost::asio::use_awaitable));
        // Whatever a read brings once either token has ended the connection (an abort, or the end of the
        // stream that the socket's shutdown provoked) ends the reader by that token, not as a lost
        // connection.
        if (token.is_cancelled() || disconnect_token.is_cancelled()) {
            continue;
        }
        if (error == boost::asio::error::eof || (!error && count == 0)) {
            log::info(kClientTarget, "Stream closed by the server. Stopping reader task.");
            co_return false;
        }
        if (error) {
            log::error(kClientTarget, "Error reading from the stream: {}", error.message());
            co_return false;
        }
        if (std::exchange(large_message_in_flight, false)) {
            give_back_memory();
        }
        Batch batch;
        const bool within_bound = framer.feed(std::string_view(read_buffer.get(), count), batch);
        large_message_in_flight = framer.take_large_value_read();
        if (!batch.empty()) {
            if (auto sent = co_await batches.send(std::move(batch)); !sent) {
                log::warn(kClientTarget, "Nymea Forward Response channel closed. Stopping reader task: {}",
                          sent.error().to_string());
                co_return true;
            }
        }
        if (!within_bound) {
            log::error(
                kClientTarget,
                "nymea sent a message of more than {} bytes without finishing it. Dropping the connection.",
                max_message_bytes);
            co_return false;
        }
    }
}

}  // namespace vandrel::nymea
