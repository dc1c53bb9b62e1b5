/*
 * Checks write_file_atomically, which replaces a file by writing a temporary beside it and
 * renaming that over the target, and is_temporary_name, which tells whether a directory entry is
 * such a temporary of a given target. The fixture gives each test a fresh directory with the
 * target snapshot.json and helpers that list its entries. The optional third argument of
 * write_file_atomically is a hook run just before the rename; the tests use it to kill a writer in
 * a child process or to hold one writer while another runs. Together they check the written mode,
 * what is left after a failure, the removal of stale temporaries on the next write, and which
 * entries that removal must leave alone.
 */
#include "file/atomic_file.hpp"
#include "child_process.hpp"
#include "temp_directory.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <thread>

namespace vandrel::file {
namespace {

namespace fs = std::filesystem;

class AtomicFileTest : public ::testing::Test {
  protected:
    static std::string read(const fs::path& path) { return vandrel::testing::read_file(path); }
    static void write(const fs::path& path, std::string_view text) {
        // Writes the bytes as given, without going through write_file_atomically, to set up files
        // for a test.
        std::ofstream(path, std::ios::binary) << text;
    }
    std::set<std::string> entries() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_)) {
            names.insert(entry.path().filename().string());
        }
        return names;
    }
    std::set<std::string> temporaries() const {
        std::set<std::string> names;
        for (const auto& name : entries()) {
            // Keeps only the names that is_temporary_name counts as temporaries of snapshot.json.
            if (is_temporary_name(name, "snapshot.json")) {
                names.insert(name);
            }
        }
        return names;
    }

    // Runs a write of `content` in a child process that is killed just before its rename.
    void kill_a_writer(std::string_view content) const {
        // The hook raises SIGKILL before the rename, so the child must end with status 128 +
        // SIGKILL rather than by returning 0.
        const int status = vandrel::testing::run_in_child([&] {
            (void)write_file_atomically(path_, content, [] { ::raise(SIGKILL); });
            return 0;
        });
        ASSERT_EQ(status, 128 + SIGKILL);
    }

    vandrel::testing::TempDir temp_;
    // dir_ and path_ read temp_ in their initializers, so temp_ must stay declared before them,
    // since members are built in declaration order.
    const fs::path& dir_ = temp_.path();
    fs::path path_ = temp_ / "snapshot.json";
};

TEST_F(AtomicFileTest, ReplacesTheFileWithMode0600AndLeavesNothingBeside) {
    write(path_, "old");
    ::chmod(path_.c_str(), 0644);
    const std::string content(200000, 'x');
    ASSERT_TRUE(write_file_atomically(path_, content));
    EXPECT_EQ(read(path_), content);
    struct ::stat status {};
    ASSERT_EQ(::stat(path_.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_EQ(entries(), std::set<std::string>{"snapshot.json"});

    // Empty content must also replace the file.
    ASSERT_TRUE(write_file_atomically(path_, ""));
    EXPECT_EQ(read(path_), "");
}

TEST_F(AtomicFileTest, AFailureLeavesTheOldFileAndNoTemporary) {
    struct Case {
        const char* what;
        fs::path path;
        std::errc error;
    };
    // A directory named taken.json blocks the target of the second case.
    fs::create_directory(dir_ / "taken.json");
    const Case cases[] = {
        {"missing directory", dir_ / "missing" / "snapshot.json", std::errc::no_such_file_or_directory},
        {"a directory in the way", dir_ / "taken.json", std::errc::is_a_directory},
    };
    // After each failure the directory must hold only taken.json, still a directory, so no
    // temporary survives and nothing replaced the directory.
    for (const auto& c : cases) {
        auto written = write_file_atomically(c.path, "new");
        ASSERT_FALSE(written) << c.what;
        EXPECT_EQ(written.error(), c.error) << c.what << ": " << written.error().message();
        EXPECT_TRUE(fs::is_directory(dir_ / "taken.json")) << c.what;
        EXPECT_EQ(entries(), std::set<std::string>{"taken.json"}) << c.what;
    }
}

TEST_F(AtomicFileTest, TemporaryNames) {
    struct Case {
        std::string_view name;
        bool temporary;
    };
    // A temporary is a dot, the target name, a dot and exactly six ASCII letters or digits. Five
    // or seven characters, a hyphen, non-ASCII bytes, a missing or doubled leading dot, another
    // separator or another target name all fail.
    const Case cases[] = {
        {".snapshot.json.aZ09xY", true},        {".snapshot.json.aZ09x", false},
        {".snapshot.json.aZ09xYz", false},      {".snapshot.json.aZ-9xY", false},
        {".snapshot.json.aZ\xc3\xa9xY", false}, {"snapshot.json.aZ09xY", false},
        {"..snapshot.json.aZ09x", false},       {".snapshot.jsonXaZ09xY", false},
        {".snapshot.jsoX.aZ09xY", false},       {".other.json.aZ09xY", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_temporary_name(c.name, "snapshot.json"), c.temporary) << c.name;
    }
    // With an empty target name nothing counts as a temporary, even a name that fits the pattern
    // around it.
    EXPECT_FALSE(is_temporary_name("..aZ09xY", "")) << "a path without a file name has no temporaries";
}

TEST_F(AtomicFileTest, TheNextWriteRemovesWhatAKilledWriterLeft) {
    write(path_, "old");
    kill_a_writer("the new secret");
    auto left = temporaries();
    // The killed writer left its temporary holding the new content, while the target kept the old.
    ASSERT_EQ(left.size(), 1u) << "a writer killed before its rename leaves its temporary file";
    EXPECT_EQ(read(dir_ / *left.begin()), "the new secret");
    EXPECT_EQ(read(path_), "old");

    // The next write removes that leftover, so afterwards only the target remains.
    ASSERT_TRUE(write_file_atomically(path_, "newer"));
    EXPECT_EQ(read(path_), "newer");
    EXPECT_EQ(entries(), std::set<std::string>{"snapshot.json"});

    // Leftovers do not pile up when writers keep being killed.
    for (int i = 0; i < 3; ++i) {
        kill_a_writer("killed");
    }
    // Each killed writer removed the leftover of the one before, so a single temporary remains
    // after three kills.
    EXPECT_EQ(temporaries().size(), 1u);
}

TEST_F(AtomicFileTest, OnlyStaleTemporariesOfTheTargetAreRemoved) {
    write(path_, "old");
    const fs::path outside = dir_ / "outside";
    write(outside, "kept");
    // Names close to the pattern but outside it, which must survive the write.
    const std::set<std::string> similar = {
        ".snapshot.json.aZ09x",      ".snapshot.json.aZ09xYz", ".snapshot.json.aZ-9xY",
        "snapshot.json.aZ09xY",      ".snapshot.jsonXaZ09xY",  ".other.json.aZ09xY",
        ".snapshot.json.aZ09xY.bak",
    };
    for (const auto& name : similar) {
        write(dir_ / name, "similar");
    }
    // Named like temporaries but no regular files: a directory, a link to a file, a FIFO.
    fs::create_directory(dir_ / ".snapshot.json.Dir123");
    write(dir_ / ".snapshot.json.Dir123" / "inside", "kept");
    fs::create_symlink(outside, dir_ / ".snapshot.json.Lnk123");
    ASSERT_EQ(::mkfifo((dir_ / ".snapshot.json.Fifo12").c_str(), 0600), 0);
    // Only these two regular files match the pattern and are removed, whatever the letter case of
    // their six characters.
    write(dir_ / ".snapshot.json.Stale1", "stale");
    write(dir_ / ".snapshot.json.stale2", "stale");

    ASSERT_TRUE(write_file_atomically(path_, "new"));
    auto expected = similar;
    expected.insert({"snapshot.json", "outside", ".snapshot.json.Dir123", ".snapshot.json.Lnk123",
                     ".snapshot.json.Fifo12"});
    // Everything except the two stale files stays; the link is left in place and the file it
    // points to keeps its content.
    EXPECT_EQ(entries(), expected);
    EXPECT_EQ(read(dir_ / ".snapshot.json.Dir123" / "inside"), "kept");
    EXPECT_EQ(read(outside), "kept");
    EXPECT_EQ(read(path_), "new");
}

// Two writers of one file: the removal of stale temporaries must not take the other's file away
// from under it, or its rename would fail.
TEST_F(AtomicFileTest, ATemporaryThatAWriterHoldsIsKept) {
    write(path_, "old");
    std::promise<void> reached_rename;
    std::promise<void> may_rename;
    // The hook tells the test that the first writer has reached its rename, then blocks on a
    // shared future until the test releases it.
    auto hook = [&, may = may_rename.get_future().share()] {
        reached_rename.set_value();
        may.wait();
    };
    auto first = std::async(std::launch::async, [&] { return write_file_atomically(path_, "first", hook); });
    // Lets the first writer go on whatever happens below, so that the test cannot hang on it.
    struct Release {
        std::promise<void>& promise;
        // set_value throws future_error when the promise is already satisfied, so now() can run
        // explicitly and then again from the destructor.
        void now() {
            try {
                promise.set_value();
            } catch (const std::future_error&) {
            }
        }
        ~Release() { now(); }
    } release{may_rename};
    // Waits at most 60 s for the first writer to hold its temporary, which must then be the only
    // one present.
    ASSERT_EQ(reached_rename.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const auto held = temporaries();
    EXPECT_EQ(held.size(), 1u);

    // The second write runs to the end while the first holds its temporary, and its removal of
    // stale temporaries must pass over the held one.
    auto second = write_file_atomically(path_, "second");
    EXPECT_TRUE(second) << second.error().message();
    EXPECT_EQ(read(path_), "second");
    EXPECT_EQ(temporaries(), held) << "the first writer's file was removed while it wrote";

    release.now();
    // The first writer renames last, so its content wins and its temporary is gone.
    auto written = first.get();
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_EQ(read(path_), "first");
    EXPECT_EQ(entries(), std::set<std::string>{"snapshot.json"});
}

}  // namespace
}  // namespace vandrel::file
