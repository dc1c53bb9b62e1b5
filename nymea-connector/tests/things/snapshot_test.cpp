/*
 * Tests of the things snapshot: the fingerprint kept per thing, the exact pretty JSON the file is
 * written as and read back from, the error texts a bad document gives, what starting the store
 * does with a missing or unreadable file, and how a save writes the file. sample_thing and
 * one_thing build the single-entry map most tests serialize, save or compare against.
 * init_things_store and save_things_snapshot run through run_in_pool, and LogCapture collects the
 * log lines the tests check. A save must leave mode 0600 and no other file, and a process killed
 * during an atomic write leaves either the old text or the new one.
 */
#include "file/atomic_file.hpp"
#include "things/snapshot_file.hpp"
#include "things/things_store.hpp"

#include "child_process.hpp"
#include "log_capture.hpp"
#include "run_in_pool.hpp"
#include "temp_directory.hpp"
#include "things_test_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace vandrel::nymea::test {

using vandrel::testing::LogCapture;
using vandrel::testing::read_file;
using vandrel::testing::run_in_pool;
using vandrel::testing::TempDir;

namespace snapshot_test {
namespace {

namespace fs = std::filesystem;

// Writes the text as raw bytes, creating or truncating the file; the stream is a temporary, so it
// is closed and flushed before the call returns.
void write_text(const fs::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Fixed UUIDs, so that the expected JSON below can spell them out; kThing is both the map key and
// the thing's id.
const std::string kThing = "8a4f3fed-0dc1-5b59-b8c9-bac951921eff";
const std::string kClass = "c5fc1b16-4202-5a23-bb4b-fe4f7cb2e379";
const std::string kParamType = "fd1a7a87-0446-5190-b191-e84e5d7e907c";
const std::string kStateType = "b173b3e5-f42b-5e96-9553-2b0b12cafe3b";
const std::string kAsset = "efb0014a-f84a-5842-9927-8304b5d9d9c6";

// The thing is built to exercise the layout. Its name has quotes, so escaping shows. One param has
// no type id. The state's object value lists z before a, and the file expects a before z. Settings
// are set to an empty list rather than left unset, so they write as [] while the unset optionals
// write as null.
Thing sample_thing() {
    Thing t = thing(kThing, kClass, {param(kParamType, "10.0.0.1"), param(std::nullopt, 230.0)},
                    {state(kStateType, nlohmann::json{{"z", 1}, {"a", 2.5}})});
    t.name = "Grid \"meter\"";
    t.setup_complete = true;
    t.setup_status = ThingSetupStatus::ThingSetupStatusComplete;
    t.settings = std::vector<Param>{};
    return t;
}

// The map is keyed by the thing's UUID, and the entry carries the asset id; the entry built here
// has a nonzero fingerprint, as ReadsBackWhatItWrote checks.
SnapshotMap one_thing() {
    SnapshotMap things;
    things.emplace(uuid(kThing), make_stored_thing(sample_thing(), uuid(kAsset)));
    return things;
}

TEST(Fingerprint, SipHashMatchesTheReferenceVectors) {
    // SipHash-2-4 with the key 00 01 .. 0f, the published test vectors for 0, 1 and 8 bytes.
    const std::uint64_t k0 = 0x0706050403020100ULL;
    const std::uint64_t k1 = 0x0f0e0d0c0b0a0908ULL;
    // The three inputs are empty, one zero byte, and eight bytes forming one full block followed
    // by an empty tail.
    EXPECT_EQ(siphash(2, 4, k0, k1, ""), 0x726fdb47dd0e0e31ULL);
    EXPECT_EQ(siphash(2, 4, k0, k1, std::string_view("\x00", 1)), 0x74f839c593dc67fdULL);
    EXPECT_EQ(siphash(2, 4, k0, k1, std::string_view("\x00\x01\x02\x03\x04\x05\x06\x07", 8)),
              0x93f5f5799a932462ULL);
}

// Clearing params and states leaves the fingerprint as it was. Resetting the name, emptying it, or
// changing the class each give another value, so an absent name and an empty one hash apart.
TEST(Fingerprint, OnlyIdNameAndClassCount) {
    Thing t = sample_thing();
    const auto base = thing_fingerprint(t);
    Thing changed_params = t;
    changed_params.params.clear();
    changed_params.states.clear();
    EXPECT_EQ(thing_fingerprint(changed_params), base);
    Thing unnamed = t;
    unnamed.name.reset();
    Thing empty_name = t;
    empty_name.name = "";
    EXPECT_NE(thing_fingerprint(unnamed), base);
    EXPECT_NE(thing_fingerprint(unnamed), thing_fingerprint(empty_name)) << "presence of a name counts";
    Thing other_class = t;
    // Any UUID other than kClass serves here; the param type id is just another valid one.
    other_class.thing_class_id = uuid(kParamType);
    EXPECT_NE(thing_fingerprint(other_class), base);
}

// These are the file's exact bytes. Indents are two spaces. A stored entry's keys come in the
// order id, name, thing_class_id, thing, asset identifier, and the inner thing keeps its own fixed
// key order. Unset optionals are written as null, and there is no newline after the final brace.
TEST(SnapshotFile, PrettyLayoutExactly) {
    const std::string expected = R"({
  "things": {
    "8a4f3fed-0dc1-5b59-b8c9-bac951921eff": {
      "id": "8a4f3fed-0dc1-5b59-b8c9-bac951921eff",
      "name": "Grid \"meter\"",
      "thing_class_id": "c5fc1b16-4202-5a23-bb4b-fe4f7cb2e379",
      "thing": {
        "setupComplete": true,
        "name": "Grid \"meter\"",
        "settings": [],
        "id": "8a4f3fed-0dc1-5b59-b8c9-bac951921eff",
        "loggedEventTypeIds": null,
        "loggedStateTypeIds": null,
        "parentId": null,
        "setupDisplayMessage": null,
        "params": [
          {
            "paramTypeId": "fd1a7a87-0446-5190-b191-e84e5d7e907c",
            "value": "10.0.0.1"
          },
          {
            "paramTypeId": null,
            "value": 230.0
          }
        ],
        "setupError": "ThingErrorNoError",
        "setupStatus": "ThingSetupStatusComplete",
        "states": [
          {
            "filter": "StateValueFilterNone",
            "maxValue": null,
            "minValue": null,
            "stateTypeId": "b173b3e5-f42b-5e96-9553-2b0b12cafe3b",
            "value": {
              "a": 2.5,
              "z": 1
            }
          }
        ],
        "thingClassId": "c5fc1b16-4202-5a23-bb4b-fe4f7cb2e379"
      },
      "nymea_gateway_asset_identifier": "efb0014a-f84a-5842-9927-8304b5d9d9c6"
    }
  }
})";
    EXPECT_EQ(serialize_things_snapshot(one_thing()), expected);
    // An empty map still writes the things key as an object.
    EXPECT_EQ(serialize_things_snapshot(SnapshotMap{}), "{\n  \"things\": {}\n}");
}

TEST(SnapshotFile, ReadsBackWhatItWrote) {
    const auto written = one_thing();
    // The entries are compared field by field rather than whole, because the fingerprint differs:
    // the reader leaves it 0 while the built entry has one.
    auto read = load_things_snapshot(serialize_things_snapshot(written));
    ASSERT_TRUE(read) << read.error().to_string();
    ASSERT_EQ(read->things.size(), 1u);
    const StoredThing& entry = read->things.at(uuid(kThing));
    const StoredThing& original = written.at(uuid(kThing));
    EXPECT_EQ(entry.id, original.id);
    EXPECT_EQ(entry.name, original.name);
    EXPECT_EQ(entry.thing_class_id, original.thing_class_id);
    EXPECT_EQ(entry.thing, original.thing);
    EXPECT_EQ(entry.nymea_gateway_asset_identifier, original.nymea_gateway_asset_identifier);
    EXPECT_EQ(entry.fingerprint, 0u) << "a fingerprint is never read from the file";
    EXPECT_NE(original.fingerprint, 0u);
}

TEST(SnapshotFile, ReaderErrors) {
    // The entry is cut out of this text. It starts at the brace that follows the first ": {" after
    // the key. It ends at the brace that opens the last "}\n  }" run. Its length is that brace's
    // index minus the start, plus one.
    const std::string thing_json = serialize_things_snapshot(one_thing());
    // The stored entry alone, for building malformed documents around it.
    const std::string entry =
        thing_json.substr(thing_json.find(": {", thing_json.find(kThing)) + 2,
                          thing_json.rfind("}\n  }") - thing_json.find(": {", thing_json.find(kThing)) - 1);
    struct Case {
        std::string text;
        std::string error;  // a part of the error text
    };
    // Each expected text is matched as a substring of the reader's error. An array is read by
    // position, so an empty one reports how many fields it expected: 1 at the top level and 5 for
    // an entry.
    const Case cases[] = {
        {"", "EOF while parsing a value"},
        {R"({"things":{}} x)", "trailing characters"},
        {R"({"other":1})", "missing field `things`"},
        {R"({"things":{},"things":{}})", "duplicate field `things`"},
        {"[]", "invalid length 0, expected struct ThingsSnapshot with 1 element"},
        {"5", "expected struct ThingsSnapshot"},
        {R"({"things":{"not-a-uuid":{}}})", "UUID parsing failed"},
        {R"({"things":{")" + kThing + R"(":{"id":")" + kThing + R"(","thing_class_id":")" + kClass +
             R"("}}})",
         "missing field `thing`"},
        {R"({"things":{")" + kThing + R"(":{"name":"x"}}})", "missing field `id`"},
        {R"({"things":{")" + kThing + R"(":{"id":")" + kThing + R"(","id":")" + kThing + R"("}}})",
         "duplicate field `id`"},
        {R"({"things":{")" + kThing + R"(":[]}})",
         "invalid length 0, expected struct StoredThing with 5 elements"},
        {R"({"things":{")" + kThing + R"(":"x"}})", "expected struct StoredThing"},
    };
    // The ASSERT stops the test at the first malformed text that reads, so later cases are not run
    // after it.
    for (const auto& c : cases) {
        auto read = load_things_snapshot(c.text);
        ASSERT_FALSE(read) << c.text;
        EXPECT_NE(read.error().to_string().find(c.error), std::string::npos)
            << c.text << " -> " << read.error().to_string();
    }
    // The accepted forms: a positional top level, absent optional keys, a repeated key where the later
    // counts.
    auto positional = load_things_snapshot("[{}]");
    ASSERT_TRUE(positional) << positional.error().to_string();
    EXPECT_TRUE(positional->things.empty());
    // An unknown top-level key placed before things is skipped, and the one real entry is still
    // read.
    auto unnamed = load_things_snapshot(R"({"extra":[1],"things":{")" + kThing + R"(":)" + entry + "}}");
    ASSERT_TRUE(unnamed) << unnamed.error().to_string();
    EXPECT_EQ(unnamed->things.size(), 1u);
}

// A missing file is no error: both info lines are logged, the store starts empty, and
// ems_gateway_published is false.
TEST(ThingsStoreInit, AMissingFileGivesAnEmptyStore) {
    LogCapture logs;
    TempDir dir;
    const auto path = dir.path() / "snapshot.json";
    auto store = run_in_pool(init_things_store(path));
    EXPECT_TRUE(store.snapshot.empty());
    EXPECT_FALSE(store.ems_gateway_published);
    EXPECT_TRUE(logs->has(log::Level::Info, "Things store file does not exist yet: " + path.string()));
    EXPECT_TRUE(logs->has(log::Level::Info, "Loaded previous things snapshot with 0 things"));
}

// A snapshot that does not read used to stop every refresh for good; now it gives an empty store
// that the next save replaces.
TEST(ThingsStoreInit, AFileThatDoesNotReadGivesAnEmptyStoreAndAnError) {
    TempDir dir;
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;
        const char* error;
    };
    // Parse failures and read failures log different messages. Bytes that are not UTF-8 fail while
    // the file is read, before any parsing, and so does a path that is a directory.
    const Case cases[] = {
        {"malformed", [](const fs::path& p) { write_text(p, "{\"things\":"); },
         "Failed to deserialize things from "},
        {"empty", [](const fs::path& p) { write_text(p, ""); }, "Failed to deserialize things from "},
        {"not UTF-8", [](const fs::path& p) { write_text(p, "{\"things\":{}}\xff"); },
         "Failed to read things store file "},
        {"a directory", [](const fs::path& p) { fs::create_directory(p); },
         "Failed to read things store file "},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A fresh capture for each case, so the error found belongs to this case and the Loaded
        // count starts at zero.
        LogCapture logs;
        // Each case gets its own file name in the shared directory, so the directory made by the
        // last case cannot stand in an earlier case's way.
        const auto path = dir.path() / ("snapshot-" + std::to_string(n++) + ".json");
        c.make(path);
        auto store = run_in_pool(init_things_store(path));
        EXPECT_TRUE(store.snapshot.empty()) << c.what;
        EXPECT_TRUE(logs->has(log::Level::Error, c.error)) << c.what;
        // With no Loaded line at all, a failed read does not also report a snapshot of 0 things.
        EXPECT_EQ(logs->count(log::Level::Info, "Loaded"), 0u) << c.what;
    }
}

TEST(ThingsStoreInit, ReadsASavedSnapshot) {
    LogCapture logs;
    TempDir dir;
    ThingsStore store{dir.path() / "snapshot.json", one_thing(), false};
    // The save logs its count, and init then logs two lines: one for reading the file and one for
    // the snapshot it gives.
    ASSERT_TRUE(run_in_pool(save_things_snapshot(store, store.snapshot)));
    EXPECT_TRUE(logs->has(log::Level::Info, "Saved 1 things to store"));
    auto loaded = run_in_pool(init_things_store(store.path));
    ASSERT_EQ(loaded.snapshot.size(), 1u);
    // The whole thing compares equal after the trip through the file.
    EXPECT_EQ(loaded.snapshot.at(uuid(kThing)).thing, sample_thing());
    EXPECT_TRUE(logs->has(log::Level::Info, "Loaded 1 things from store"));
    EXPECT_TRUE(logs->has(log::Level::Info, "Loaded previous things snapshot with 1 things"));
}

TEST(ThingsStoreSave, WritesMode0600AndReportsAFailure) {
    LogCapture logs;
    TempDir dir;
    ThingsStore store{dir.path() / "snapshot.json", one_thing(), false};
    // An existing file at 0644 shows that the save sets the mode itself rather than keeping the
    // one the old file had.
    write_text(store.path, "old");
    ::chmod(store.path.c_str(), 0644);
    ASSERT_TRUE(run_in_pool(save_things_snapshot(store, store.snapshot)));
    struct ::stat status {};
    ASSERT_EQ(::stat(store.path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u) << "the snapshot holds the things' params";
    EXPECT_EQ(read_file(store.path), serialize_things_snapshot(store.snapshot));
    // Nothing but the file itself is left in the directory.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

    // Under a parent directory that does not exist the write fails. The returned error starts with
    // a fixed prefix, and the log names the path.
    ThingsStore nowhere{dir.path() / "missing" / "snapshot.json", {}, false};
    auto failed = run_in_pool(save_things_snapshot(nowhere, {}));
    ASSERT_FALSE(failed);
    // rfind with position 0 tests whether the error starts with the prefix.
    EXPECT_EQ(failed.error().rfind("Failed to write things store: ", 0), 0u) << failed.error();
    EXPECT_TRUE(logs->has(log::Level::Error, "Failed to write things store to " + nowhere.path.string()));
}

// The old save wrote the file in place: a crash mid-write left a torn file.
TEST(ThingsStoreSave, AProcessKilledBeforeTheRenameLeavesTheOldFile) {
    TempDir dir;
    const auto path = dir.path() / "snapshot.json";
    // The old and new texts differ, an empty map against one thing, so reading the file tells
    // which one it holds.
    const std::string old_text = serialize_things_snapshot(SnapshotMap{});
    write_text(path, old_text);
    const std::string new_text = serialize_things_snapshot(one_thing());

    // The atomic write runs in a child that kills itself with SIGKILL. The kill comes either from
    // the hook or right after the write returns. The child never exits on its own, and a status of
    // 128 plus SIGKILL shows that it died at one of those two kills.
    auto killed_child = [&](bool kill_before_rename) {
        const int status = vandrel::testing::run_in_child([&] {
            auto hook = [kill_before_rename] {
                if (kill_before_rename) {
                    ::raise(SIGKILL);
                }
            };
            (void)file::write_file_atomically(path, new_text, hook);
            ::raise(SIGKILL);
            // This line is never reached; it gives the lambda an int return type.
            return 0;
        });
        return status == 128 + SIGKILL;
    };
    // A kill in the hook leaves the old text, and that text still loads.
    ASSERT_TRUE(killed_child(true));
    EXPECT_EQ(read_file(path), old_text);
    auto still = load_things_snapshot(read_file(path));
    EXPECT_TRUE(still);
    // A kill after the write has returned finds the new text in place.
    ASSERT_TRUE(killed_child(false));
    EXPECT_EQ(read_file(path), new_text);
}

}  // namespace
}  // namespace snapshot_test
}  // namespace vandrel::nymea::test
