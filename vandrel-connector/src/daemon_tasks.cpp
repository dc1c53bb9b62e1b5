/*
 * Assembles the daemon's task table: each entry is a lambda that takes its arguments by value and
 * moves them on to the matching run function, and the enrollment calls come from the enrollment
 * module under the given token. The signatures show how the tasks share channels: the nymea
 * client, the periodic data loop and the D-Bus service each hold a sender of outbound messages
 * that the MQTT supervisor receives, the nymea client sends cloud configuration to the supervisor,
 * and the loop and the supervisor send requests that the nymea client receives.
 */
#include "daemon_tasks.hpp"

#include "async/select.hpp"
#include "enrollment/enrollment.hpp"
#include "lib.hpp"
#include "log/log.hpp"
#include "mqtt_supervisor.hpp"
#include "run.hpp"
#include "things_refresher.hpp"

#include <string>
#include <utility>

namespace vandrel::daemon {

RunTasks daemon_run_tasks() {
    RunTasks tasks;
    tasks.nymea_client = [](std::string nymea_addr, async::Receiver<nymea::NymeaConnectorRequest> requests,
                            async::UnboundedSender<common::OutboundMessage> forward,
                            async::UnboundedSender<nymea::CloudConfiguration> cloud_config,
                            std::shared_ptr<nymea::PowerAverager> averager, async::Notify thing_change_notify,
                            async::CancellationToken token,
                            std::shared_ptr<nymea::ServerUuidCell> server_uuid_cell) {
        return nymea::run_nymea_client(std::move(nymea_addr), std::move(requests), std::move(forward),
                                       std::move(cloud_config), std::move(averager),
                                       std::move(thing_change_notify), std::move(token),
                                       std::move(server_uuid_cell));
    };
    // The poll interval is a plain integer passed by value; only the other arguments are moved on.
    tasks.periodic_data_loop =
        [](std::uint64_t poll_interval, CloudPreferencesManager preferences, async::CancellationToken token,
           async::UnboundedSender<common::OutboundMessage> forward,
           async::Sender<nymea::NymeaConnectorRequest> requests,
           std::shared_ptr<nymea::PowerAverager> averager, async::Notify thing_change_notify,
           std::shared_ptr<nymea::ServerUuidCell> server_uuid_cell) {
            PeriodicDataOptions options;
            // The periodic loop gets the things refresher factory here, while every other member
            // of the options keeps its default value.
            options.things = make_things_refresher;
            return run_periodic_data_loop(poll_interval, std::move(preferences), std::move(token),
                                          std::move(forward), std::move(requests), std::move(averager),
                                          std::move(thing_change_notify), std::move(server_uuid_cell),
                                          std::move(options));
        };
    tasks.mqtt_supervisor =
        [](MqttConfig config, async::Receiver<nymea::CloudConfiguration> cloud_config,
           CloudPreferencesManager preferences, async::Sender<nymea::NymeaConnectorRequest> requests,
           async::Receiver<common::OutboundMessage> forward, async::CancellationToken token) {
            return run_mqtt_supervisor(std::move(config), std::move(cloud_config), std::move(preferences),
                                       std::move(requests), std::move(forward), std::move(token));
        };
    tasks.dbus_service = [](async::UnboundedSender<common::OutboundMessage> forward,
                            async::CancellationToken token) {
        return dbus::run_dbus_service(std::move(forward), std::move(token));
    };
    return tasks;
}

// Passes the token straight through; the returned calls are held through a shared pointer.
std::shared_ptr<EnrollmentCalls> daemon_enrollment_calls(async::CancellationToken token) {
    return enrollment::make_enrollment_calls(std::move(token));
}

}  // namespace vandrel::daemon
