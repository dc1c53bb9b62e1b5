// Changing the sample installation while it is served: each change is announced as nymead announces it,
// and the command language of the peer's standard input does the same.

#include "sample_installation.hpp"

#include "json/uuid.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace vandrel::testing {
namespace sample_changes_test {
namespace {

using nlohmann::json;

// Id of a thing in the sample, and id of a class to add new things of.
const std::string kPv = "{83db3b42-4451-5c5a-a0b3-d4022668ab1d}";
const std::string kBatteryClass = "{80761749-4b4c-5a73-8aeb-9691dfcd3f96}";

class SampleChanges : public ::testing::Test {
  protected:
    SampleChanges() {
        // .value() throws if the sample fails to load; every announcement is recorded in order in
        // announced_.
        sample_ = SampleInstallation::load(NYMEAD_PEER_SAMPLE).value();
        sample_->set_notifier(
            [this](const std::string& name, const json& params) { announced_.emplace_back(name, params); });
    }

    // Matches on the exact id text and returns a pointer to one static copy, so each call
    // overwrites what the previous call returned.
    const json* thing(const std::string& id) const {
        static json found;
        for (const auto& t : sample_->things()) {
            if (json::parse("\"" + id + "\"") == t["id"]) {
                found = t;
                return &found;
            }
        }
        return nullptr;
    }

    std::shared_ptr<SampleInstallation> sample_;
    std::vector<std::pair<std::string, json>> announced_;
};

TEST_F(SampleChanges, AddRenameParamAndRemoveAreAnnounced) {
    const std::size_t before = sample_->things().size();
    // A thing given only id, class and name gets its states, params and setup status filled in; an
    // id in use or an unknown class is refused.
    ASSERT_TRUE(sample_->add_thing(json{{"id", "{0d7c5ac2-8e3b-4b59-a1a5-2b3c4d5e6f70}"},
                                        {"thingClassId", kBatteryClass},
                                        {"name", "Second battery"}}));
    const json* added = thing("{0d7c5ac2-8e3b-4b59-a1a5-2b3c4d5e6f70}");
    ASSERT_TRUE(added);
    EXPECT_EQ((*added)["states"].size(), 6u) << "states filled from the class";
    EXPECT_EQ((*added)["params"].size(), 1u);
    EXPECT_EQ((*added)["setupStatus"], "ThingSetupStatusComplete");
    EXPECT_FALSE(sample_->add_thing(json{{"id", kPv}, {"thingClassId", kBatteryClass}})) << "id taken";
    EXPECT_FALSE(sample_->add_thing(json{{"id", "{0d7c5ac2-8e3b-4b59-a1a5-2b3c4d5e6f71}"},
                                         {"thingClassId", "{00000000-0000-4000-8000-000000000000}"}}));

    // Rename accepts the id in capitals and without braces, which thing() with its exact text
    // match would not.
    ASSERT_TRUE(sample_->rename_thing("83DB3B42-4451-5C5A-A0B3-D4022668AB1D", "Carport PV"));
    EXPECT_EQ((*thing(kPv))["name"], "Carport PV");
    ASSERT_TRUE(sample_->set_thing_param(kPv, "{360d7138-b3b3-5ecb-b64e-83e5578b733b}", "192.0.2.99"));
    EXPECT_EQ((*thing(kPv))["params"][0]["value"], "192.0.2.99");
    ASSERT_TRUE(sample_->remove_thing(kPv));
    EXPECT_FALSE(thing(kPv));
    EXPECT_FALSE(sample_->remove_thing(kPv));
    EXPECT_EQ(sample_->things().size(), before);

    // Only the four successful changes are announced: the refused adds and the second remove add
    // nothing.
    ASSERT_EQ(announced_.size(), 4u);
    EXPECT_EQ(announced_[0].first, "Integrations.ThingAdded");
    EXPECT_EQ(announced_[0].second["thing"]["name"], "Second battery");
    EXPECT_EQ(announced_[1].first, "Integrations.ThingChanged");
    EXPECT_EQ(announced_[2].first, "Integrations.ThingChanged");
    EXPECT_EQ(announced_[3].first, "Integrations.ThingRemoved");
    EXPECT_EQ(announced_[3].second["thingId"], kPv);
}

TEST_F(SampleChanges, CommandLinesDriveTheSameChanges) {
    // apply_command gives none on success and an error text otherwise.
    EXPECT_FALSE(sample_->apply_command("rename " + kPv + " Garage roof PV"));
    EXPECT_EQ((*thing(kPv))["name"], "Garage roof PV") << "the rest of the line is the name";
    EXPECT_FALSE(sample_->apply_command("param " + kPv + " {675a16e4-de54-576c-ae0c-f0ccd16a3b7d} 7"));
    // The param value 7 is stored as a number, not as text.
    EXPECT_EQ((*thing(kPv))["params"][1]["value"], 7);
    EXPECT_FALSE(sample_->apply_command(
        R"(add {"id":"{0d7c5ac2-8e3b-4b59-a1a5-2b3c4d5e6f70}","thingClassId":")" + kBatteryClass + R"("})"));
    EXPECT_FALSE(sample_->apply_command("remove " + kPv));
    // Rename, param, add and remove are each announced once.
    EXPECT_EQ(announced_.size(), 4u);

    EXPECT_EQ(sample_->apply_command("remove " + kPv), "remove: no such thing");
    EXPECT_EQ(sample_->apply_command("launch rockets"), "unknown command: launch");
    auto bad = sample_->apply_command("add {");
    ASSERT_TRUE(bad);
    // rfind from position 0 checks only that the text starts with the prefix.
    EXPECT_EQ(bad->rfind("add: ", 0), 0u);
}

}  // namespace
}  // namespace sample_changes_test
}  // namespace vandrel::testing
