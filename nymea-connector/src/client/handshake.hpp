#pragma once

// Typed requests (a reply read as a record) and the handshake every new connection begins with.

#include "async/channel.hpp"
#include "client/client.hpp"
#include "json/codec.hpp"
#include "json/tree_codec.hpp"
#include "nymea/cloud_configuration.hpp"
#include "nymea/handshake.hpp"

#include <boost/asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace vandrel::nymea {

// Builds the request with `new_rpc_request` (params must be absent or an object), gives it the explicit id
// when there is one and sends it; the reply whatever its status.
boost::asio::awaitable<ClientResult<common::NymeaResponse>> send_rpc(std::shared_ptr<NymeaClient> client,
                                                                     std::string method,
                                                                     std::optional<nlohmann::json> params,
                                                                     std::optional<std::uint32_t> id,
                                                                     bool priority);

// Judges a reply for `call_rpc`: it must have status success and params, which must read as R.
template <class R>
ClientResult<R> read_reply(common::NymeaResponse reply) {
    if (reply.status != common::NymeaResponseStatus::Success || !reply.params) {
        return NymeaClientError::response(std::move(reply));
    }
    auto record = json::from_value<R>(std::move(*reply.params));
    if (!record) {
        return NymeaClientError::json_error(record.error());
    }
    return std::move(*record);
}

template <class R>
boost::asio::awaitable<ClientResult<R>> call_rpc(std::shared_ptr<NymeaClient> client, std::string method,
                                                 std::optional<nlohmann::json> params,
                                                 std::optional<std::uint32_t> id, bool priority) {
    auto reply = co_await send_rpc(std::move(client), std::move(method), std::move(params), id, priority);
    if (!reply) {
        co_return reply.error();
    }
    co_return read_reply<R>(std::move(*reply));
}

// Hello, SetNotificationStatus and GetCloudConfiguration, as priority requests; only the Hello can fail the
// handshake. Sends the cloud configuration on `cloud_config` and stores the server UUID.
boost::asio::awaitable<ClientResult<Hello>> initial_handshake(
    std::shared_ptr<NymeaClient> client, const async::UnboundedSender<CloudConfiguration>& cloud_config);

}  // namespace vandrel::nymea
