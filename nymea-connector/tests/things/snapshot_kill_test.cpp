// The things snapshot save killed at random moments: the file must always read as the old
// snapshot or the new one, and what a kill leaves beside it must not pile up nor disturb the
// next start or the next save.

#include "file/atomic_file.hpp"
#include "kill-helpers/alternating_snapshots.hpp"
#include "kill_loop.hpp"
#include "run_in_pool.hpp"
#include "temp_directory.hpp"
#include "things/things_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <iostream>
#include <set>

namespace vandrel::nymea::test {

using vandrel::testing::run_in_pool;

namespace snapshot_kill_test {
namespace {

namespace fs = std::filesystem;

using vandrel::testing::read_file;

class SnapshotKillTest : public ::testing::Test {
  protected:
    // Every entry beside the snapshot file.
    std::vector<std::string> strays() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_)) {
            if (entry.path() != path_) {
                names.push_back(entry.path().filename().string());
            }
        }
        return names;
    }

    vandrel::testing::TempDir temp_;
    const fs::path& dir_ = temp_.path();
    fs::path path_ = temp_ / "snapshot.json";
};

TEST_F(SnapshotKillTest, KilledSaveLeavesTheOldOrTheNewFile) {
    const auto& texts = alternating_snapshot_texts();
    ASSERT_NE(texts[0], texts[1]);
    ThingsStore store{path_, alternating_snapshot(0), false};
    ASSERT_TRUE(run_in_pool(save_things_snapshot(store, store.snapshot)));

    std::set<std::string> leftovers;
    int seen[2] = {0, 0};

    vandrel::testing::KillLoopOptions options;
    options.command = {VANDREL_SNAPSHOT_REWRITER, path_.string()};
    options.iterations = 120;
    auto summary =
        vandrel::testing::run_kill_loop(options, [&](const vandrel::testing::KillOutcome& outcome) {
            SCOPED_TRACE(::testing::Message() << "kill " << outcome.iteration);
            const auto content = read_file(path_);
            const bool first = content == texts[0];
            ASSERT_TRUE(first || content == texts[1])
                << "neither snapshot (" << content.size() << " bytes):\n"
                << content;
            ++seen[first ? 0 : 1];
            auto loaded = load_things_snapshot(content);
            ASSERT_TRUE(loaded) << loaded.error().to_string();
            EXPECT_EQ(serialize_things_snapshot(loaded->things), content);

            struct ::stat status {};
            ASSERT_EQ(::stat(path_.c_str(), &status), 0);
            EXPECT_EQ(status.st_mode & 0777, 0600u) << "the snapshot holds the things' params";

            // Each save removes what killed saves left, so at most the last kill's file is there.
            const auto names = strays();
            EXPECT_LE(names.size(), 1u) << "temporary files pile up";
            for (const auto& name : names) {
                EXPECT_TRUE(file::is_temporary_name(name, path_.filename().string()))
                    << "unexpected file beside the snapshot: " << name;
                leftovers.insert(name);
            }
        });
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(summary.kills, options.iterations);
    EXPECT_GT(summary.rewrites, 0u) << "no save completed: the kills never reached a write";

    // A start reads what the kills left, and the next save clears the last leftover.
    auto started = run_in_pool(init_things_store(path_));
    const int held = next_snapshot(read_file(path_)) == 1 ? 0 : 1;
    EXPECT_EQ(started.snapshot.size(), alternating_snapshot(held).size());
    store.snapshot = alternating_snapshot(1 - held);
    ASSERT_TRUE(run_in_pool(save_things_snapshot(store, store.snapshot)));
    EXPECT_EQ(read_file(path_), texts[1 - held]);
    EXPECT_TRUE(strays().empty());

    std::cout << summary.kills << " kills within " << summary.max_delay.count() << " us of the start, "
              << summary.rewrites << " reported saves, the file held the first snapshot " << seen[0]
              << " times and the second " << seen[1] << " times, " << leftovers.size()
              << " temporary files left by kills\n";
}

}  // namespace
}  // namespace snapshot_kill_test
}  // namespace vandrel::nymea::test
