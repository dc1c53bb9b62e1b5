#pragma once

// The client's central loop: starts a task for every request of `nymea_request_channel` and dispatches every
// message that no request waited for, by notification name.

#include "async/cancellation.hpp"
#include "async/channel.hpp"
#include "async/notify.hpp"
#include "client/client.hpp"
#include "model/nymea_response.hpp"
#include "model/outbound.hpp"
#include "nymea/cloud_configuration.hpp"
#include "things/power_averager.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string_view>

namespace vandrel::nymea {

enum class NotificationAction {
    StateChange,
    ThingChange,
    CloudConfigurationChange,
    Ignore,
    ConfigurationChange,
    ForwardToCloud
};

// The action for a message: by its notification name (exact, case-sensitive), ForwardToCloud without one.
NotificationAction notification_action(const std::optional<std::string>& name);

struct DispatchTargets {
    async::UnboundedSender<common::OutboundMessage> forward;
    async::UnboundedSender<CloudConfiguration> cloud_config;
    std::shared_ptr<PowerAverager> averager;
    async::Notify thing_change_notify;
};

// Acts on one message; waits only for the averager's lock.
boost::asio::awaitable<void> dispatch_message(common::NymeaResponse message, const DispatchTargets& targets);

// Returns when the token is cancelled.
boost::asio::awaitable<void> nymea_fetch_loop(std::shared_ptr<NymeaClient> client,
                                              async::Receiver<NymeaConnectorRequest> requests,
                                              async::Receiver<common::NymeaResponse> notifications,
                                              DispatchTargets targets, async::CancellationToken token);

}  // namespace vandrel::nymea
