/*
 * Gives the signal kind of a nymea state from its state type name. The two power names take their
 * sign from the asset kind, every other name is looked up in a fixed vocabulary flattened once
 * into a hash map, and names outside it give Unknown with a warning. Misc and Unknown differ: Misc
 * marks a name known to carry no kind of its own, Unknown a name not in the vocabulary at all.
 * is_producer and is_consumer are consulted only for currentPower and power.
 */
#include "things/name_to_signalkind.hpp"

#include "log/log.hpp"
#include "nymea_log_targets.hpp"

#include <initializer_list>
#include <string_view>
#include <unordered_map>

namespace vandrel::nymea {

namespace {

using common::AssetKind;
using common::SignalKind;

// A group of state names that share one signal kind; fixed_kinds flattens the groups into the
// lookup map.
struct KindNames {
    SignalKind kind;
    std::initializer_list<std::string_view> names;
};

// Names that carry a kind of their own; the names known without one give `misc`.
const std::initializer_list<KindNames> kVocabulary = {
    {SignalKind::ElectricPowerPlus, {"currentPowerDc"}},
    {SignalKind::ElectricRenergyPlus,
     {"feedBatteryMonth", "feedBatteryToday", "feedBatteryTotal", "todayEnergyProduced",
      "totalEnergyProduced"}},
    {SignalKind::ElectricRenergyMinus, {"sessionEnergy", "todayEnergyConsumed", "totalEnergyConsumed"}},
    {SignalKind::OperatingStatus, {"batteryStatus", "operatingState", "operationState"}},
    {SignalKind::Soc, {"batteryLevel"}},
    {SignalKind::Tp,
     {"averageTemperature", "cabinetTemperature", "flowTemperature", "hotWaterTemperature",
      "outdoorTemperature", "returnTemperature", "temperature", "waterTemperature"}},
    {SignalKind::Threshold, {"powerLimitConsumer", "powerLimitProducer"}},
    {SignalKind::Setpoint, {"powerSetpointConsumer", "setSoCto"}},
    {SignalKind::ConnectionStatus, {"connected"}},
    {SignalKind::Error, {"error", "errorMessage"}},
    {SignalKind::FlowRate, {"flowRate"}},
    {SignalKind::Pressure, {"pressure"}},
    {SignalKind::Humidity, {"humidity"}},
    {SignalKind::Current,
     {"currentDc", "instantaneousCurrent", "phaseACurrent", "phaseBCurrent", "phaseCCurrent",
      "totalCurrent"}},
    {SignalKind::Voltage,
     {"batteryVoltage", "instantaneousVoltage", "phaseANVoltage", "phaseBNVoltage", "phaseCNVoltage",
      "pvVoltage1", "pvVoltage2", "voltageDc", "voltagePhaseA", "voltagePhaseB", "voltagePhaseC"}},
    {SignalKind::Velocity, {"windSpeed"}},
    {SignalKind::RatedOutput, {"installedPeakPower", "nominalPower"}},
    {SignalKind::Misc,
     {"activateControlConsumer",
      "activateLpc",
      "activateLpp",
      "activateMaxSoC",
      "actualPvSurplus",
      "addedVat",
      "alarmInfo",
      "angle",
      "artist",
      "artwork",
      "assigned",
      "authorization",
      "availableVersion",
      "averageDeviation",
      "averagePrice",
      "averageTotalCost",
      "batteryCritical",
      "boost",
      "brightness",
      "calibrationActive",
      "capacity",
      "charging",
      "chargingState",
      "childLock",
      "closed",
      "co",
      "co2",
      "collection",
      "color",
      "colorTemperature",
      "comVersion",
      "conductivity",
      "controllableLocalSystem",
      "controllerVersion",
      "coolingOn",
      "currentEnergyCost",
      "currentGridFeeCost",
      "currentLeviesCost",
      "currentMarketPrice",
      "currentPhaseA",
      "currentPhaseB",
      "currentPhaseC",
      "currentPowerPhaseA",
      "currentPowerPhaseB",
      "currentPowerPhaseC",
      "currentSlot",
      "currentSlotISO",
      "currentTotalCost",
      "currentVersion",
      "dataDuration",
      "daylight",
      "desiredPhase",
      "desiredPhaseCount",
      "enableExportLimit",
      "enableForcePower",
      "enableForcePowerState",
      "endTime",
      "energyConsumedPhaseA",
      "energyConsumedPhaseB",
      "energyConsumedPhaseC",
      "energyProducedPhaseA",
      "energyProducedPhaseB",
      "energyProducedPhaseC",
      "equalizerPreset",
      "exportLimit",
      "exportLimitFeedback",
      "faultInfo",
      "fireDetected",
      "firmwareVersion",
      "forcePower",
      "forcePowerTimeout",
      "forcePowerTimeoutCountdown",
      "forceRun",
      "frequency",
      "gasLevel",
      "gpio1State",
      "gpio2State",
      "gridFeeSeries",
      "heatingOn",
      "highestPrice",
      "hyswitchVersion",
      "inputSource",
      "intermediatePosition",
      "isLpcActive",
      "isLppActive",
      "isPresent",
      "leviesSeries",
      "lightIntensity",
      "like",
      "loggedIn",
      "lowestPrice",
      "lpcValue",
      "lppValue",
      "maxChargingCurrent",
      "maxEnergy",
      "minChargingCurrent",
      "minWaterTemperature",
      "moisture",
      "moving",
      "mute",
      "nightMode",
      "no2",
      "noise",
      "o2",
      "o2saturation",
      "o3",
      "orp",
      "percentage",
      "ph",
      "phaseCount",
      "playbackStatus",
      "playDuration",
      "playerType",
      "playTime",
      "pluggedIn",
      "pm10",
      "pm25",
      "priceSeries",
      "progress",
      "ratedEnergy",
      "repeat",
      "resistanceIsolation",
      "robotState",
      "selectedProgram",
      "serialNumber",
      "setMaxSoC",
      "sgReadyMode",
      "sgReadyStandard",
      "shuffle",
      "signalStrength",
      "simulateConnectionTimeout",
      "state",
      "stateOfHealth",
      "stopReason",
      "sunriseTime",
      "sunsetTime",
      "targetTemperature",
      "targetWaterTemperature",
      "title",
      "totalCostSeries",
      "updateStatus",
      "userDisplayName",
      "users",
      "validSince",
      "validUntil",
      "version",
      "voc",
      "volume",
      "waterDetected",
      "waterLevel",
      "weatherCondition",
      "weatherDescription",
      "windDirection"}},
};

// Built on the first call only, even under concurrent first calls, as the language guarantees for
// function-local statics. The heap map is never destroyed, so the returned reference stays valid
// for the whole run. Its string_view keys point at the literals of kVocabulary, which also live
// for the whole program.
const std::unordered_map<std::string_view, SignalKind>& fixed_kinds() {
    static const auto* table = [] {
        auto* map = new std::unordered_map<std::string_view, SignalKind>();
        for (const auto& group : kVocabulary) {
            for (auto name : group.names) {
                // emplace keeps the first kind stored for a name, so a name listed in two groups
                // would take the kind of the group that comes first in kVocabulary.
                map->emplace(name, group.kind);
            }
        }
        return map;
    }();
    return *table;
}

// The asset kinds whose power counts as produced, giving the plus sign.
bool is_producer(AssetKind kind) {
    switch (kind) {
        case AssetKind::Chp:
        case AssetKind::Pv:
        case AssetKind::SourceEl:
        case AssetKind::Fuelcell:
        case AssetKind::WindPowerStation:
            return true;
        default:
            return false;
    }
}

// The asset kinds whose power counts as consumed; a kind in neither set makes "power" Misc.
bool is_consumer(AssetKind kind) {
    switch (kind) {
        case AssetKind::Heatpump:
        case AssetKind::HeatpumpThermalSource:
        case AssetKind::HeatingRod:
        case AssetKind::DemandEl:
        case AssetKind::Ar:
        case AssetKind::Chiller:
        case AssetKind::EvCharger:
            return true;
        default:
            return false;
    }
}

}  // namespace

common::SignalKind name_to_signal_kind(std::string_view name, common::AssetKind asset_kind) {
    // The sign of a power depends on whether the asset produces or consumes it.
    if (name == "currentPower") {
        // Every non-producer gets the minus sign here, including kinds such as StorageEl or Misc
        // that is_consumer does not list; e.g. a battery's currentPower gives ElectricPowerMinus.
        return is_producer(asset_kind) ? SignalKind::ElectricPowerPlus : SignalKind::ElectricPowerMinus;
    }
    // Unlike currentPower, "power" is signed only for producers and consumers: for a StorageEl
    // asset it gives Misc.
    if (name == "power") {
        if (is_producer(asset_kind)) {
            return SignalKind::ElectricPowerPlus;
        }
        return is_consumer(asset_kind) ? SignalKind::ElectricPowerMinus : SignalKind::Misc;
    }
    // The two power names are handled above because their kind depends on asset_kind; neither
    // appears in the vocabulary.
    const auto& table = fixed_kinds();
    if (auto found = table.find(name); found != table.end()) {
        return found->second;
    }
    // Reached only for names outside the vocabulary, so every Misc name returns above without a
    // warning.
    log::warn(kNameToSignalKindTarget,
              "Nymea Connector unknown/unsupported signal name: {} in signalkind_from_name", name);
    return SignalKind::Unknown;
}

}  // namespace vandrel::nymea
