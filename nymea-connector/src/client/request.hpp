#pragma once

// What the rest of the daemon hands the nymea client on `nymea_request_channel`, and the request record that
// travels to nymead.

#include "async/oneshot.hpp"
#include "client/errors.hpp"
#include "model/cloud_command.hpp"
#include "model/nymea_id.hpp"
#include "model/nymea_response.hpp"
#include "nymea/cloud_configuration.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace vandrel::nymea {

// A request to nymead. Without an id the client numbers it from its own counter; `params`, when present,
// is written as it stands (a raw cloud request may carry any JSON value there).
struct RpcRequest {
    std::optional<std::uint32_t> id;
    std::string method;
    std::optional<nlohmann::json> params;

    friend bool operator==(const RpcRequest&, const RpcRequest&) = default;
};

// nymead's reply to a `PeriodicData` request, whatever its status.
using NymeaReply = common::NymeaResponse;

// What the asker of a request asked ahead sends (or drops its sender, which counts the same) when it turns to
// that request's reply. nymead answers one request after the other, so a request queued behind others it
// reads first gets its reply time-out from that moment on, as it would had it been sent only then.
struct ReplyTurn {};

// A query of another subsystem: executed with normal priority; a failed request drops `reply` unsent.
struct PeriodicData {
    RpcRequest request;
    async::oneshot::Sender<NymeaReply> reply;
    // Present for a request asked ahead.
    std::optional<async::oneshot::Receiver<ReplyTurn>> turn = std::nullopt;
};

// A cloud command as the variant of `nymea_request_channel` that carries it; its answer goes to
// `forward_channel` paired with `id`.
struct Skarnold {
    common::NymeaId id;
    common::CloudCommand command;
};

// The third kind, `CloudConfigurationChanged` (the record of nymead's notification, holding
// `cloud_configuration`), is only logged.
using NymeaConnectorRequest = std::variant<PeriodicData, Skarnold, CloudConfigurationChanged>;

// A request without id; params must be absent or a JSON object.
boost::system::result<RpcRequest, InvalidRequestError> new_rpc_request(std::string method,
                                                                       std::optional<nlohmann::json> params);

// RpcRequest { id: None, method: "JSONRPC.Hello", params: None }
std::string debug(const RpcRequest& request);
// PeriodicData(RpcRequest { .. }, Sender { .. }), Skarnold { id: NymeaId(5), command: .. } or
// CloudConfigurationChanged { cloud_configuration: CloudConfiguration { .. } }
std::string debug(const NymeaConnectorRequest& request);
// Nymea(NymeaResponse { .. })
std::string reply_debug(const NymeaReply& reply);
// What a requester got on its one-shot: Ok(Nymea(..)) or Err(RecvError).
std::string reply_receive_debug(const async::oneshot::ReceiveResult<NymeaReply>& received);

}  // namespace vandrel::nymea
