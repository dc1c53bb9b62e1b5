/*
 * Keeps a running sum and count per (thing, state type) behind an async read-write lock. Adding
 * and clearing take the write side, while the two readers take the read side.
 */
#include "things/power_averager.hpp"

namespace vandrel::nymea {

boost::asio::awaitable<void> PowerAverager::add_sample(json::Uuid thing_id, json::Uuid state_type_id,
                                                       double value) const {
    auto samples = co_await samples_.write();
    // operator[] creates a zeroed entry on the first sample of a key.
    auto& entry = (*samples)[Key{thing_id, state_type_id}];
    entry.sum += value;
    entry.count += 1;
}

boost::asio::awaitable<std::optional<double>> PowerAverager::get_average(json::Uuid thing_id,
                                                                         json::Uuid state_type_id) const {
    auto samples = co_await samples_.read();
    auto found = samples->find(Key{thing_id, state_type_id});
    // A missing key and an entry with count zero both give no mean, so a key cleared by
    // reset_samples reads as none until its next sample.
    if (found == samples->end() || found->second.count == 0) {
        co_return std::nullopt;
    }
    // E.g. samples 1000, 1500 and 2000 give sum 4500, count 3 and a mean of 1500.
    co_return found->second.sum / static_cast<double>(found->second.count);
}

boost::asio::awaitable<std::map<PowerAverager::Key, double>> PowerAverager::averages() const {
    auto samples = co_await samples_.read();
    std::map<Key, double> means;
    for (const auto& [key, entry] : *samples) {
        if (entry.count > 0) {
            means.emplace(key, entry.sum / static_cast<double>(entry.count));
        }
    }
    co_return means;
}

boost::asio::awaitable<void> PowerAverager::reset_samples() const {
    auto samples = co_await samples_.write();
    samples->clear();
}

}  // namespace vandrel::nymea
