/*
 * Turns one nymea RPC into a result. ask_params builds and queues the request, reply_params waits
 * for its reply and keeps only the params of a successful one, and request_params runs both in a
 * row.
 */
#include "things/request_exchange.hpp"

#include "client/ask.hpp"

#include <utility>

namespace vandrel::nymea {

boost::asio::awaitable<ClientResult<AskedReply>> ask_params(
    const async::Sender<NymeaConnectorRequest>& requests, std::string method,
    std::optional<nlohmann::json> params) {
    auto request = new_rpc_request(std::move(method), std::move(params));
    if (!request) {
        // A request that cannot be built is never queued.
        co_return NymeaClientError::invalid_request(request.error());
    }
    auto asked = co_await ask_ahead(requests, std::move(*request));
    if (!asked) {
        // Only a send error is reported; the reason the queueing failed is not kept.
        co_return NymeaClientError::send_error();
    }
    co_return std::move(*asked);
}

boost::asio::awaitable<ClientResult<nlohmann::json>> reply_params(AskedReply& asked) {
    auto answered = co_await take_reply(asked);
    if (!answered) {
        // No reply arriving is reported as if the reply channel were closed.
        co_return NymeaClientError::other("Expected Periodic Data Nymea response, got: " +
                                          reply_receive_debug(async::ChannelError::Closed));
    }
    NymeaReply reply = std::move(*answered);
    // A success status without params is still an error, and the whole reply goes into that error.
    if (reply.status != common::NymeaResponseStatus::Success || !reply.params) {
        co_return NymeaClientError::response(std::move(reply));
    }
    co_return std::move(*reply.params);
}

boost::asio::awaitable<ClientResult<nlohmann::json>> request_params(
    const async::Sender<NymeaConnectorRequest>& requests, std::string method,
    std::optional<nlohmann::json> params) {
    auto asked = co_await ask_params(requests, std::move(method), std::move(params));
    if (!asked) {
        co_return asked.error();
    }
    auto answered = co_await reply_params(*asked);
    co_return answered;
}

}  // namespace vandrel::nymea
