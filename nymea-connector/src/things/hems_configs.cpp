/*
 * Fetches the Hems configuration lists from nymea into one HemsConfigs, in a fixed order, one
 * awaited request at a time. Each request is named after its reply record type. A failed request
 * logs a warning and leaves its field at its default, either empty or absent, so the remaining
 * parts are still returned.
 */
#include "things/hems_configs.hpp"

#include "log/log.hpp"
#include "nymea_log_targets.hpp"
#include "things/request_exchange.hpp"

#include <string>
#include <utility>

namespace vandrel::nymea {

namespace {

// The reply record is named after its method ("GetPvConfigurations" answers
// "Hems.GetPvConfigurations"); a failure is only logged.
template <class R>
boost::asio::awaitable<std::optional<R>> fetch_hems(const async::Sender<NymeaConnectorRequest>& requests) {
    // The method name comes from the record type, so GetPvConfigurations sends
    // Hems.GetPvConfigurations, and renaming a record changes the request.
    constexpr std::string_view name = json::RecordDesc<R>::name;
    auto reply = co_await request_reply<R>(requests, "Hems." + std::string(name));
    if (!reply) {
        log::warn(kThingsTarget, "fetch_all_hems_configs: {} failed: {}", name, reply.error().to_string());
        co_return std::nullopt;
    }
    co_return std::move(*reply);
}

template <class R, class F>
boost::asio::awaitable<void> fetch_list(const async::Sender<NymeaConnectorRequest>& requests, F& field) {
    // The field is assigned only on success, so a failed request keeps the default from
    // HemsConfigs.
    auto reply = co_await fetch_hems<R>(requests);
    if (reply) {
        field = std::move(reply->value);
    }
}

}  // namespace

// requests is taken by value so the sender lives in this coroutine frame across every suspension.
// The helpers take it by reference, which stays valid only because of that copy.
boost::asio::awaitable<HemsConfigs> fetch_all_hems_configs(async::Sender<NymeaConnectorRequest> requests) {
    HemsConfigs configs;
    co_await fetch_list<GetPvConfigurations>(requests, configs.pv_configurations);
    co_await fetch_list<GetBatteryConfigurations>(requests, configs.battery_configurations);
    co_await fetch_list<GetChargingConfigurations>(requests, configs.charging_configurations);
    co_await fetch_list<GetChargingOptimizationConfigurations>(requests,
                                                               configs.charging_optimization_configurations);
    co_await fetch_list<GetChargingSessionConfigurations>(requests, configs.charging_session_configurations);
    co_await fetch_list<GetHeatingConfigurations>(requests, configs.heating_configurations);
    co_await fetch_list<GetHeatingRodConfigurations>(requests, configs.heating_rod_configurations);
    co_await fetch_list<GetUserConfigurations>(requests, configs.user_configurations);
    co_await fetch_list<GetWashingMachineConfigurations>(requests, configs.washing_machine_configurations);
    co_await fetch_list<GetSwitchConfigurations>(requests, configs.switch_configurations);
    co_await fetch_list<GetDynamicElectricPricingConfigurations>(
        requests, configs.dynamic_electric_pricing_configurations);
    co_await fetch_list<GetEmsConfigurations>(requests, configs.ems_configurations);
    co_await fetch_list<GetHousholdPhaseLimit>(requests, configs.houshold_phase_limit);
    // The cloud record carries its data under cloud_configuration rather than value, so it cannot
    // go through fetch_list.
    auto cloud = co_await fetch_hems<GetCloudConfiguration>(requests);
    if (cloud) {
        configs.cloud_configuration = cloud->cloud_configuration;
    }
    co_await fetch_list<GetDevConfigPvSurplus>(requests, configs.dev_config_pv_surplus);
    co_return configs;
}

}  // namespace vandrel::nymea
