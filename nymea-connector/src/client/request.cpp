/*
 * Builds the request record sent to nymead and the debug texts of the request kinds. Parameters
 * are checked once here, and each kind of `NymeaConnectorRequest` is told apart by `get_if`.
 */
#include "client/request.hpp"

#include "json/debug.hpp"

#include <fmt/format.h>

namespace vandrel::nymea {

boost::system::result<RpcRequest, InvalidRequestError> new_rpc_request(std::string method,
                                                                       std::optional<nlohmann::json> params) {
    // Absent params are accepted. Present params must be an object: for example `[1,2]` is
    // returned in the error together with the method.
    if (params && !params->is_object()) {
        return InvalidRequestError::invalid_params(std::move(method), std::move(*params));
    }
    // No id is set here, so the client numbers the request from its own counter.
    return RpcRequest{std::nullopt, std::move(method), std::move(params)};
}

std::string debug(const RpcRequest& request) {
    // The doubled braces are literal braces in fmt.
    return fmt::format("RpcRequest {{ id: {}, method: {}, params: {} }}", json::debug_text(request.id),
                       json::debug_quoted(request.method), json::debug_text(request.params));
}

std::string debug(const NymeaConnectorRequest& request) {
    if (const auto* periodic = std::get_if<PeriodicData>(&request)) {
        return fmt::format("PeriodicData({}, Sender {{ closed: {} }})", debug(periodic->request),
                           periodic->reply.is_closed());
    }
    if (const auto* skarnold = std::get_if<Skarnold>(&request)) {
        return fmt::format("Skarnold {{ id: {}, command: {} }}", json::debug_text(skarnold->id),
                           common::cloud_command_debug(skarnold->command));
    }
    // The variant has three alternatives and the first two returned above, so `std::get` reaches
    // only `CloudConfigurationChanged`.
    return fmt::format("CloudConfigurationChanged {{ cloud_configuration: {} }}",
                       nymea::debug(std::get<CloudConfigurationChanged>(request).cloud_configuration));
}

std::string reply_debug(const NymeaReply& reply) {
    return fmt::format("Nymea({})", json::debug_text(reply));
}

std::string reply_receive_debug(const async::oneshot::ReceiveResult<NymeaReply>& received) {
    if (received) {
        return fmt::format("Ok({})", reply_debug(*received));
    }
    // A failed receive has no content to show, so the text is fixed.
    return "Err(RecvError(()))";
}

}  // namespace vandrel::nymea
