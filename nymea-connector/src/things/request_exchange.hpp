#pragma once

// How the things code asks nymead something: only a "success" reply with params that read as the expected
// record counts as an answer, and every other end of the exchange is a nymea client error.

#include "async/channel.hpp"
#include "client/ask.hpp"
#include "client/errors.hpp"
#include "client/request.hpp"
#include "json/codec.hpp"
#include "json/tree_codec.hpp"

#include <boost/asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace vandrel::nymea {

// The params of a successful reply.
boost::asio::awaitable<ClientResult<nlohmann::json>> request_params(
    const async::Sender<NymeaConnectorRequest>& requests, std::string method,
    std::optional<nlohmann::json> params = std::nullopt);

// The same exchange in two steps (see `ask_ahead`): the request queued, then its reply's params.
boost::asio::awaitable<ClientResult<AskedReply>> ask_params(
    const async::Sender<NymeaConnectorRequest>& requests, std::string method,
    std::optional<nlohmann::json> params = std::nullopt);
boost::asio::awaitable<ClientResult<nlohmann::json>> reply_params(AskedReply& asked);

// The params of the reply to an asked request read as the record `R`; a reading failure is the client's JSON
// error.
template <class R>
boost::asio::awaitable<ClientResult<R>> reply_record(AskedReply& asked) {
    auto answered = co_await reply_params(asked);
    if (!answered) {
        co_return answered.error();
    }
    auto record = json::from_value<R>(std::move(*answered));
    if (!record) {
        co_return NymeaClientError::json_error(record.error());
    }
    co_return std::move(*record);
}

// The params read as the reply record `R`.
template <class R>
boost::asio::awaitable<ClientResult<R>> request_reply(const async::Sender<NymeaConnectorRequest>& requests,
                                                      std::string method,
                                                      std::optional<nlohmann::json> params = std::nullopt) {
    auto asked = co_await ask_params(requests, std::move(method), std::move(params));
    if (!asked) {
        co_return asked.error();
    }
    auto record = co_await reply_record<R>(*asked);
    co_return record;
}

}  // namespace vandrel::nymea
