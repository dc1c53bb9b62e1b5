#pragma once

// The whole home-energy configuration that nymea keeps in its "Hems" namespace, fetched once
// per refresh. A request that fails leaves its part empty and is logged; the fetch as a whole
// never fails.

#include "async/channel.hpp"
#include "client/request.hpp"
#include "nymea/cloud_configuration.hpp"
#include "nymea/hems_configuration.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <vector>

namespace vandrel::nymea {

struct HemsConfigs {
    std::vector<PvConfiguration> pv_configurations;
    std::vector<BatteryConfiguration> battery_configurations;
    std::vector<ChargingConfiguration> charging_configurations;
    std::vector<ChargingOptimizationConfiguration> charging_optimization_configurations;
    std::vector<ChargingSessionConfiguration> charging_session_configurations;
    std::vector<HeatingConfiguration> heating_configurations;
    std::vector<HeatingRodConfiguration> heating_rod_configurations;
    std::vector<UserConfiguration> user_configurations;
    std::vector<WashingMachineConfiguration> washing_machine_configurations;
    std::vector<SwitchConfiguration> switch_configurations;
    std::vector<DynamicElectricPricingConfiguration> dynamic_electric_pricing_configurations;
    std::vector<EmsConfiguration> ems_configurations;
    std::optional<std::uint64_t> houshold_phase_limit;
    std::optional<CloudConfiguration> cloud_configuration;
    std::optional<DevConfigPvSurplus> dev_config_pv_surplus;
};

// The fifteen requests run one after another; `requests` is released on return.
boost::asio::awaitable<HemsConfigs> fetch_all_hems_configs(async::Sender<NymeaConnectorRequest> requests);

}  // namespace vandrel::nymea
