#pragma once

// The nymea client task: keeps the connection to nymead, executes the requests of `nymea_request_channel`
// and dispatches nymead's notifications.

#include "async/cancellation.hpp"
#include "async/channel.hpp"
#include "async/notify.hpp"
#include "async/rw_lock.hpp"
#include "client/client.hpp"
#include "client/options.hpp"
#include "client/request.hpp"
#include "json/uuid.hpp"
#include "model/outbound.hpp"
#include "nymea/cloud_configuration.hpp"
#include "things/power_averager.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

namespace vandrel::nymea {

// Returns once `token` is cancelled; never fails.
boost::asio::awaitable<void> run_nymea_client(
    std::string nymea_addr, async::Receiver<NymeaConnectorRequest> nymea_request_channel,
    async::UnboundedSender<common::OutboundMessage> forward_channel,
    async::UnboundedSender<CloudConfiguration> cloud_config_channel, std::shared_ptr<PowerAverager> averager,
    async::Notify thing_change_notify, async::CancellationToken token,
    std::shared_ptr<ServerUuidCell> server_uuid_cell, ClientOptions options = {});

}  // namespace vandrel::nymea
