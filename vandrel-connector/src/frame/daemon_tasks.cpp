/*
 * Binds the run's tasks to the daemon's subsystems. Each `start_*` function takes the channel
 * ends, shared cells and token that one task needs from a `RunContext` and returns that task's
 * awaitable. `daemon_run_tasks` packs them into the `RunTasks` that the run loop calls.
 */
#include "frame/daemon_tasks.hpp"

#include "async/select.hpp"
#include "enrollment/enrollment.hpp"
#include "lib.hpp"
#include "log/log.hpp"
#include "mqtt_supervisor.hpp"
#include "nymea_link/things_refresher.hpp"
#include "run.hpp"

#include <string>
#include <utility>

namespace vandrel::daemon {

boost::asio::awaitable<void> start_nymea_client(RunContext& run, nymea::ClientOptions options) {
    // Each channel's receiver is passed as an rvalue to one task only: the nymea request receiver
    // here, and the cloud-config and forward receivers to the MQTT supervisor. So each of these
    // tasks starts once per `RunContext`, while the senders go to several tasks.
    return nymea::run_nymea_client(run.nymea_addr, std::move(run.nymea_request_channel.receiver),
                                   run.forward_channel.sender, run.cloud_config_channel.sender,
                                   run.power_averager, run.thing_change_notify, run.token,
                                   run.server_uuid_cell, std::move(options));
}

boost::asio::awaitable<void> start_periodic_data_loop(RunContext& run, PeriodicDataOptions options) {
    return run_periodic_data_loop(run.poll_interval, run.preferences, run.token, run.forward_channel.sender,
                                  run.nymea_request_channel.sender, run.power_averager,
                                  run.thing_change_notify, run.server_uuid_cell, std::move(options));
}

boost::asio::awaitable<void> start_mqtt_supervisor(RunContext& run, mqtt::MqttStackOptions options) {
    return run_mqtt_supervisor(run.mqtt_config, std::move(run.cloud_config_channel.receiver), run.preferences,
                               run.nymea_request_channel.sender, std::move(run.forward_channel.receiver),
                               run.token, std::move(options));
}

boost::asio::awaitable<void> start_dbus_service(RunContext& run) {
    return dbus::run_dbus_service(run.forward_channel.sender, run.token);
}

RunTasks daemon_run_tasks() {
    RunTasks tasks;
    tasks.nymea_client = [](RunContext& run) { return start_nymea_client(run); };
    tasks.periodic_data_loop = [](RunContext& run) {
        PeriodicDataOptions options;
        options.things = make_things_refresher;
        return start_periodic_data_loop(run, std::move(options));
    };
    tasks.mqtt_supervisor = [](RunContext& run) { return start_mqtt_supervisor(run); };
    // `dbus_service` takes no options and is bound directly; `credentials_write_back` is left
    // unset here and filled in by the caller.
    tasks.dbus_service = start_dbus_service;
    return tasks;
}

std::shared_ptr<EnrollmentCalls> daemon_enrollment_calls(async::CancellationToken token) {
    return enrollment::make_enrollment_calls(std::move(token));
}

}  // namespace vandrel::daemon
