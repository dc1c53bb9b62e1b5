#pragma once

// Smooths the power a thing reports between two refreshes: the nymea client adds a sample for every numeric
// state change, the refresh reads the means and clears them afterwards.

#include "async/rw_lock.hpp"
#include "json/uuid.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <utility>

namespace vandrel::nymea {

class PowerAverager {
  public:
    // (thing id, state type id)
    using Key = std::pair<json::Uuid, json::Uuid>;
    struct Samples {
        double sum = 0.0;
        std::uint64_t count = 0;
    };

    boost::asio::awaitable<void> add_sample(json::Uuid thing_id, json::Uuid state_type_id,
                                            double value) const;

    // The mean of the samples since the last clear; none without a sample.
    boost::asio::awaitable<std::optional<double>> get_average(json::Uuid thing_id,
                                                              json::Uuid state_type_id) const;

    // The mean of every key that has samples.
    boost::asio::awaitable<std::map<Key, double>> averages() const;

    // Removes every sample.
    boost::asio::awaitable<void> reset_samples() const;

  private:
    async::RwLock<std::map<Key, Samples>> samples_;
};

}  // namespace vandrel::nymea
