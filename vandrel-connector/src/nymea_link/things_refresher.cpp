#include "nymea_link/things_refresher.hpp"

#include "things/things_store.hpp"
#include "util/heap.hpp"

#include <optional>
#include <utility>

namespace vandrel::daemon {

namespace {

class StoreRefresher : public ThingsRefresher {
  public:
    // A snapshot that cannot be read gives an empty store, so this never fails.
    boost::asio::awaitable<RefreshResult> init_things_store(
        const std::filesystem::path& snapshot_path) override {
        auto store = co_await nymea::init_things_store(snapshot_path);
        store_.emplace(std::move(store));
        co_return RefreshResult();
    }

    boost::asio::awaitable<RefreshResult> refresh_things_store(RefreshHandles handles) override {
        auto refreshed = co_await nymea::refresh_things_store(
            *store_, std::move(handles.forward_channel), std::move(handles.nymea_request_channel),
            std::move(handles.averager), std::move(handles.server_uuid_cell));
        // A refresh is a burst of allocations (replies, records, the snapshot's text) once per poll
        // interval, given back here rather than held until the next refresh.
        util::give_back_freed_heap();
        if (!refreshed) {
            co_return RefreshResult(boost::system::in_place_error, std::move(refreshed).error());
        }
        co_return RefreshResult();
    }

  private:
    std::optional<nymea::ThingsStore> store_;
};

}  // namespace

std::unique_ptr<ThingsRefresher> make_things_refresher() {
    return std::make_unique<StoreRefresher>();
}

}  // namespace vandrel::daemon
