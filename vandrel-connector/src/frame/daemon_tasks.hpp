#pragma once

// The pieces the daemon binary plugs into the frame: the nymea client, the MQTT supervisor, the things
// store, the claiming service and the enrollment calls.

#include "client/options.hpp"
#include "config.hpp"
#include "enrollment/enrollment_calls.hpp"
#include "periodic_data.hpp"
#include "run_loop.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace vandrel::daemon {

// Each starts one task of the run with what the task takes from `run` (see `RunTasks`) and its own options.
boost::asio::awaitable<void> start_nymea_client(RunContext& run, nymea::ClientOptions options = {});
boost::asio::awaitable<void> start_periodic_data_loop(RunContext& run, PeriodicDataOptions options);
boost::asio::awaitable<void> start_mqtt_supervisor(RunContext& run, mqtt::MqttStackOptions options = {});
boost::asio::awaitable<void> start_dbus_service(RunContext& run);

RunTasks daemon_run_tasks();
// `token` is the daemon's root token: a stop request ends a pending enrollment call (see `http_post`).
std::shared_ptr<EnrollmentCalls> daemon_enrollment_calls(async::CancellationToken token);

}  // namespace vandrel::daemon
