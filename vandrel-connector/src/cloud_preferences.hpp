#pragma once

// The three cloud switches that nymea keeps (cloud link, energy monitoring, research data), as the daemon
// last learned them. One manager per run; its copies share one state.

#include "async/notify.hpp"
#include "async/rw_lock.hpp"
#include "nymea/cloud_configuration.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <memory>
#include <optional>

namespace vandrel::daemon {

class CloudPreferencesManager {
  public:
    CloudPreferencesManager();

    // Keeps the stored `cloud_enabled` for the rest of the run: the settings file has the last word on
    // whether the cloud link runs, while nymea still steers the other two switches.
    void lock_cloud_preferences_override() const;
    bool is_override_locked() const;

    // Stores the update (keeping the locked `cloud_enabled`) and wakes the periodic data loop when energy
    // monitoring turns on.
    boost::asio::awaitable<void> update_cloud_preferences(nymea::CloudConfiguration update) const;

    // Both false until the first update.
    boost::asio::awaitable<bool> is_cloud_enabled() const;
    boost::asio::awaitable<bool> is_energy_monitoring_enabled() const;

    const async::Notify& energy_monitoring_notify() const { return energy_monitoring_notify_; }

  private:
    async::RwLock<std::optional<nymea::CloudConfiguration>> preferences_;
    std::shared_ptr<std::atomic<bool>> override_locked_;
    async::Notify energy_monitoring_notify_;
};

}  // namespace vandrel::daemon
