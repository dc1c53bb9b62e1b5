/*
 * Opens a nymea connection and sends JSON-RPC calls with an optional fixed id. `send_rpc` builds a
 * request from a method and optional params, overrides its id when one is given, and queues it
 * through `send_request`. `initial_handshake` runs its steps in a fixed order, each as a priority
 * call. First comes `JSONRPC.Hello`, whose failure aborts the handshake. Then comes the
 * notification subscription for the Hems and Integrations namespaces, and then a re-fetch of the
 * cloud configuration, which is forwarded to `cloud_config`. Failures of these two steps are only
 * logged. The server UUID from Hello is stored last, and the Hello reply is returned.
 */
#include "client/handshake.hpp"

#include "json/uuid.hpp"
#include "log/log.hpp"
#include "nymea_log_targets.hpp"

namespace vandrel::nymea {

namespace {

// Built outside the coroutine: g++ 12 mishandles initializer lists inside one.
nlohmann::json hello_params() {
    // The locale is fixed and does not depend on the host's settings.
    return nlohmann::json{{"locale", "de_DE"}};
}

nlohmann::json subscription_params() {
    return nlohmann::json{{"namespaces", nlohmann::json::array({"Hems", "Integrations"})}};
}

}  // namespace

boost::asio::awaitable<ClientResult<common::NymeaResponse>> send_rpc(std::shared_ptr<NymeaClient> client,
                                                                     std::string method,
                                                                     std::optional<nlohmann::json> params,
                                                                     std::optional<std::uint32_t> id,
                                                                     bool priority) {
    // Building fails with an `InvalidRequest` error when the params are unusable. In that case
    // nothing is sent.
    auto request = new_rpc_request(std::move(method), std::move(params));
    if (!request) {
        co_return NymeaClientError::invalid_request(request.error());
    }
    // Without an explicit id, the request keeps the id that `new_rpc_request` assigned.
    if (id) {
        request->id = id;
    }
    co_return co_await send_request(std::move(client), std::move(*request), priority);
}

boost::asio::awaitable<ClientResult<Hello>> initial_handshake(
    std::shared_ptr<NymeaClient> client, const async::UnboundedSender<CloudConfiguration>& cloud_config) {
    log::info(kClientTarget, "Sending initial handshake");
    // All handshake calls go with priority `true` so they are sent ahead of normal traffic.
    auto hello = co_await call_rpc<Hello>(client, "JSONRPC.Hello", hello_params(), std::nullopt, true);
    if (!hello) {
        co_return hello.error();
    }
    log::info(kClientTarget, "Initial handshake response received");
    // Both flags are only logged, and the handshake goes on as if neither were set.
    if (hello->initial_setup_required) {
        log::error(kClientTarget, "Initial setup required in initial Nymea Handshake. Unimplemented!");
    }
    if (hello->authentication_required) {
        log::error(kClientTarget, "Authentication required in initial Nymea Handshake. Unimplemented!");
    }

    auto subscription = co_await call_rpc<SetNotificationStatus>(client, "JSONRPC.SetNotificationStatus",
                                                                 subscription_params(), std::nullopt, true);
    if (!subscription) {
        log::error(kClientTarget, "Failed to enable nymea notifications: {}", subscription.error().debug());
    } else if (subscription->enabled) {
        log::info(kClientTarget, "Notification subscription enabled. Active namespaces: {}",
                  debug_string_list(subscription->namespaces));
    } else {
        // Without the subscription no thing or configuration change will arrive on this connection.
        log::warn(kClientTarget, "Notification subscription not enabled by nymead. Active namespaces: {}",
                  debug_string_list(subscription->namespaces));
    }

    log::info(kClientTarget, "Re-fetching cloud config from nymead after (re)connect...");
    auto fetched = co_await call_rpc<GetCloudConfiguration>(client, "Hems.GetCloudConfiguration",
                                                            std::nullopt, std::nullopt, true);
    if (!fetched) {
        log::warn(kClientTarget, "Failed to re-fetch cloud config on (re)connect: {}",
                  fetched.error().to_string());
    } else {
        const auto& config = fetched->cloud_configuration;
        log::info(kClientTarget,
                  "Re-fetched cloud config after (re)connect: cloud_enabled={}, energy_monitoring={}, "
                  "research_data={}",
                  config.cloud_enabled, config.energy_monitoring_enabled, config.research_data_enabled);
        // A send fails only when the receiver has been dropped. This is logged as a warning and
        // does not fail the handshake.
        if (auto sent = cloud_config.send(config); !sent) {
            log::warn(kClientTarget, "Failed to forward initial cloud config (receiver dropped): {}",
                      sent.error().to_string());
        }
    }

    // The UUID is stored only after the other calls have finished, whatever their outcome. It is
    // never stored when Hello fails, since that path returned earlier.
    co_await client->server_uuid_cell->store(hello->uuid);
    log::info(kClientTarget, "Nymea server UUID stored: {}", json::uuid_to_string(hello->uuid));
    co_return std::move(*hello);
}

}  // namespace vandrel::nymea
