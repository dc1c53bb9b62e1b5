#pragma once

// Two things snapshots that a snapshot rewriter alternates between: each rewrite stores the one
// the file does not hold, so that a test can tell after a kill that the file is one of them.

#include "things/snapshot_file.hpp"
#include "things_test_support.hpp"

#include <fmt/format.h>

#include <array>
#include <string>
#include <string_view>

namespace vandrel::nymea::test {

// Distinct in size, things, names and values, with characters that the writer escapes, so that a
// torn file or one mixed from both would show.
inline SnapshotMap alternating_snapshot(int which) {
    const int count = which == 0 ? 40 : 70;
    SnapshotMap things;
    for (int i = 0; i < count; ++i) {
        const auto id = uuid(fmt::format("{:08x}-0000-4000-8000-{:012x}", i, which));
        const auto asset = uuid(fmt::format("{:08x}-1111-5000-9000-{:012x}", i, which));
        Thing t = thing(
            fmt::format("{:08x}-0000-4000-8000-{:012x}", i, which), "c5fc1b16-4202-5a23-bb4b-fe4f7cb2e379",
            {param("fd1a7a87-0446-5190-b191-e84e5d7e907c", fmt::format("SN-{}-{}", which, i)),
             param(std::nullopt, 230.5 + i)},
            {state("b173b3e5-f42b-5e96-9553-2b0b12cafe3b",
                   nlohmann::json{{"power", which == 0 ? -1.25 * i : 1000 + i}, {"ok", which == 0}})});
        t.name = fmt::format("Thing {} \"{}\"\t\\{}", i, which == 0 ? "first" : "second", which);
        t.setup_complete = true;
        t.setup_status = ThingSetupStatus::ThingSetupStatusComplete;
        things.emplace(id, make_stored_thing(std::move(t), asset));
    }
    return things;
}

// The two snapshots as the file holds them.
inline const std::array<std::string, 2>& alternating_snapshot_texts() {
    static const std::array<std::string, 2> texts = {serialize_things_snapshot(alternating_snapshot(0)),
                                                     serialize_things_snapshot(alternating_snapshot(1))};
    return texts;
}

// Which snapshot to write over `content`: the second when the file holds the first, else the first.
inline int next_snapshot(std::string_view content) {
    return content == alternating_snapshot_texts()[0] ? 1 : 0;
}

}  // namespace vandrel::nymea::test
