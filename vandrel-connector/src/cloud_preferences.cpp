/*
 * Keeps the cloud configuration, and a flag that pins its cloud_enabled setting, behind an
 * awaitable read/write guard. update_cloud_preferences takes the write guard, chooses which
 * cloud_enabled to store from the flag, and stores the whole configuration. Once the guard's scope
 * ends, it logs and, when energy monitoring turns on, wakes one waiter on
 * energy_monitoring_notify_. The readers report false while nothing is stored, and nothing in this
 * file clears the flag once set.
 */
#include "cloud_preferences.hpp"

#include "daemon_log_targets.hpp"
#include "log/log.hpp"

#include <initializer_list>
#include <string>

namespace vandrel::daemon {

namespace {

// fmt::runtime allows the message to be a run-time string; the three flags are logged as separate
// structured fields.
void log_update(std::string_view message, bool cloud_enabled, const nymea::CloudConfiguration& update) {
    log::write(log::Level::Info, kCloudPreferencesTarget,
               {{"cloud_enabled", log::flag(cloud_enabled)},
                {"energy_monitoring_enabled", log::flag(update.energy_monitoring_enabled)},
                {"research_data_enabled", log::flag(update.research_data_enabled)}},
               fmt::runtime(message));
}

}  // namespace

CloudPreferencesManager::CloudPreferencesManager()
    : override_locked_(std::make_shared<std::atomic<bool>>(false)) {}

void CloudPreferencesManager::lock_cloud_preferences_override() const {
    override_locked_->store(true);
    log::info(kCloudPreferencesTarget, "Cloud preferences override flag set -- cloud_enabled is now locked");
}

bool CloudPreferencesManager::is_override_locked() const {
    return override_locked_->load();
}

boost::asio::awaitable<void> CloudPreferencesManager::update_cloud_preferences(
    nymea::CloudConfiguration update) const {
    // When nothing is stored, monitoring counts as off, so the first update that enables it wakes
    // the waiter.
    bool monitoring_was_off = true;
    bool locked = false;
    bool stored_cloud_enabled = update.cloud_enabled;
    {
        auto stored = co_await preferences_.write();
        monitoring_was_off = !stored->has_value() || !(*stored)->energy_monitoring_enabled;
        // Read under the write lock, so an update never misses a lock made before it.
        locked = override_locked_->load();
        // With the flag set but nothing stored yet, the requested cloud_enabled is stored, because
        // there is no earlier value to keep.
        if (locked && stored->has_value()) {
            stored_cloud_enabled = (*stored)->cloud_enabled;
        }
        *stored = nymea::CloudConfiguration{stored_cloud_enabled, update.energy_monitoring_enabled,
                                            update.research_data_enabled};
    }

    // When locked, the log shows the cloud_enabled value actually stored, which can differ from
    // the one requested.
    if (locked) {
        log_update("Updating cloud preferences (overridden: cloud_enabled preserved)", stored_cloud_enabled,
                   update);
    } else {
        log_update("Updating cloud preferences", update.cloud_enabled, update);
    }

    // Only an off-to-on change notifies, so repeating an update with monitoring already on does
    // nothing here.
    if (monitoring_was_off && update.energy_monitoring_enabled) {
        log::info(kCloudPreferencesTarget,
                  "energy_monitoring_enabled changed false\u2192true: triggering immediate telemetry fetch");
        energy_monitoring_notify_.notify_one();
    }
}

boost::asio::awaitable<bool> CloudPreferencesManager::is_cloud_enabled() const {
    auto stored = co_await preferences_.read();
    co_return stored->has_value() && (*stored)->cloud_enabled;
}

boost::asio::awaitable<bool> CloudPreferencesManager::is_energy_monitoring_enabled() const {
    auto stored = co_await preferences_.read();
    co_return stored->has_value() && (*stored)->energy_monitoring_enabled;
}

}  // namespace vandrel::daemon
