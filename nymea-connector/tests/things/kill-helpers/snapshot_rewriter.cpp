// Rewrites a things snapshot file with the things store's own save again and again,
// alternating two snapshots, until it is killed. Used by the kill test of the snapshot file.
//
//   snapshot-rewriter SNAPSHOT_FILE

#include "alternating_snapshots.hpp"
#include "rewrite_loop.hpp"
#include "things/things_store.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

int main(int argc, char** argv) {
    using namespace vandrel::nymea;
    if (argc != 2) {
        std::fprintf(stderr, "usage: snapshot-rewriter SNAPSHOT_FILE\n");
        return 2;
    }
    ThingsStore store{argv[1], {}, false};
    const std::array<SnapshotMap, 2> snapshots = {test::alternating_snapshot(0),
                                                  test::alternating_snapshot(1)};
    boost::asio::thread_pool pool(1);
    return vandrel::testing::run_rewrite_loop([&]() -> std::string {
        std::ifstream in(store.path, std::ios::binary);
        std::ostringstream content;
        content << in.rdbuf();
        const auto& things = snapshots[test::next_snapshot(content.str())];
        auto save = save_things_snapshot(store, things);
        auto saved = boost::asio::co_spawn(pool, std::move(save), boost::asio::use_future).get();
        return saved ? std::string() : saved.error();
    });
}
