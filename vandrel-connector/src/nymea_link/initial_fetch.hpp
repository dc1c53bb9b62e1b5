#pragma once

// Asks nymead once for its cloud preferences right after the nymea client starts, so that the MQTT supervisor
// learns them without waiting for a change notification.

#include "async/channel.hpp"
#include "client/request.hpp"
#include "nymea/cloud_configuration.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <string>

namespace vandrel::daemon {

inline constexpr std::chrono::seconds kInitialFetchDeadline{15};

// The preferences carried by nymead's reply to "Hems.GetCloudConfiguration", or why there are none.
boost::system::result<nymea::CloudConfiguration, std::string> read_cloud_configuration_reply(
    const nymea::NymeaReply& reply);

// One attempt within `deadline` (the wait for room in the request channel included); a result goes to
// `cloud_config_channel`. Holds no cancellation token: it ends by itself at the latest when the deadline
// passes.
boost::asio::awaitable<void> fetch_initial_cloud_configuration(
    async::Sender<nymea::NymeaConnectorRequest> nymea_request_channel,
    async::UnboundedSender<nymea::CloudConfiguration> cloud_config_channel,
    std::chrono::nanoseconds deadline = kInitialFetchDeadline);

}  // namespace vandrel::daemon
