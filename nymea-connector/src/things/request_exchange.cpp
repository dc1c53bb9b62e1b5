#include "things/request_exchange.hpp"

#include "async/oneshot.hpp"

#include <utility>

namespace vandrel::nymea {

boost::asio::awaitable<ClientResult<nlohmann::json>> request_params(
    const async::Sender<NymeaConnectorRequest>& requests, std::string method,
    std::optional<nlohmann::json> params) {
    auto request = new_rpc_request(std::move(method), std::move(params));
    if (!request) {
        co_return NymeaClientError::invalid_request(request.error());
    }
    auto [reply_sender, reply_receiver] = async::oneshot::channel<NymeaReply>();
    // Built before the co_await: g++ 12 may destroy a temporary of the awaited expression twice.
    NymeaConnectorRequest item = PeriodicData{std::move(*request), std::move(reply_sender)};
    auto sent = co_await requests.send(std::move(item));
    if (!sent) {
        co_return NymeaClientError::send_error();
    }
    // The nymea client drops the reply sender when its request fails (time-out, disconnect).
    auto received = co_await reply_receiver.receive();
    if (!received) {
        co_return NymeaClientError::other("Expected Periodic Data Nymea response, got: " +
                                          reply_receive_debug(received));
    }
    NymeaReply reply = std::move(*received);
    if (reply.status != common::NymeaResponseStatus::Success || !reply.params) {
        co_return NymeaClientError::response(std::move(reply));
    }
    co_return std::move(*reply.params);
}

}  // namespace vandrel::nymea
