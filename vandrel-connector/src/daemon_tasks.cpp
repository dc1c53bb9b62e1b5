#include "daemon_tasks.hpp"

#include "async/select.hpp"
#include "log/log.hpp"
#include "mqtt_supervisor.hpp"
#include "run.hpp"

#include <string>
#include <utility>

namespace vandrel::daemon {

namespace {

constexpr std::string_view kPeriodicTarget = "vandrel_connector::periodic_data";
constexpr std::string_view kInitTarget = "vandrel_connector::init";
// In the display form of the enrollment error's `Config` variant.
constexpr std::string_view kEnrollmentUnavailable =
    "Configuration error: enrollment is not available in this build";

// Until the things store is built: makes no store and sends nothing, and says so.
class ThingsStandIn : public ThingsRefresher {
  public:
    boost::asio::awaitable<RefreshResult> init_things_store(
        const std::filesystem::path& snapshot_path) override {
        log::debug(kPeriodicTarget, "Things store not built in; {} is not read", snapshot_path.string());
        co_return RefreshResult();
    }

    boost::asio::awaitable<RefreshResult> refresh_things_store(RefreshHandles /*handles*/) override {
        log::debug(kPeriodicTarget,
                   "Things refresh not built in; nothing fetched, nothing sent to the cloud");
        co_return RefreshResult();
    }
};

// Until enrollment is built: every attempt that needs it fails and is retried after the back-off.
class EnrollmentStandIn : public EnrollmentCalls {
  public:
    boost::asio::awaitable<Result<Material>> gather_enrollment_material(
        EnrollmentOverrides /*overrides*/) override {
        log::debug(kInitTarget, "Enrollment not built in");
        co_return Result<Material>(boost::system::in_place_error, std::string(kEnrollmentUnavailable));
    }

    boost::asio::awaitable<Result<Reply>> enroll_device(const Material& /*material*/) override {
        co_return Result<Reply>(boost::system::in_place_error, std::string(kEnrollmentUnavailable));
    }
};

}  // namespace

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
    tasks.periodic_data_loop =
        [](std::uint64_t poll_interval, CloudPreferencesManager preferences, async::CancellationToken token,
           async::UnboundedSender<common::OutboundMessage> forward,
           async::Sender<nymea::NymeaConnectorRequest> requests,
           std::shared_ptr<nymea::PowerAverager> averager, async::Notify thing_change_notify,
           std::shared_ptr<nymea::ServerUuidCell> server_uuid_cell) {
            PeriodicDataOptions options;
            options.things = [] { return std::make_unique<ThingsStandIn>(); };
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
    return tasks;
}

std::shared_ptr<EnrollmentCalls> daemon_enrollment_calls() {
    return std::make_shared<EnrollmentStandIn>();
}

}  // namespace vandrel::daemon
