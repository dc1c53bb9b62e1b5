// The sample installation: the file reads with the project's JSON layer, every reply the
// peer gives from it reads as the daemon's nymea records, its references hold together,
// and actions, settings and the moving power values change it as nymead would.

#include "sample_installation.hpp"
#include "peer_client.hpp"

#include "json/codec.hpp"
#include "json/reader.hpp"
#include "json/tree_codec.hpp"
#include "json/uuid.hpp"
#include "nymea/cloud_configuration.hpp"
#include "nymea/handshake.hpp"
#include "nymea/hems_configuration.hpp"
#include "nymea/state_type.hpp"
#include "nymea/thing.hpp"
#include "nymea/thing_class.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace vandrel::testing {
namespace sample_installation_test {
namespace {

using nlohmann::json;
namespace vj = vandrel::json;

std::string sample_text() {
    // Reads the whole sample file as bytes, for tests that need the raw document rather than the
    // loaded installation.
    std::ifstream in(NYMEAD_PEER_SAMPLE, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// "ok", or the reading error of T.
template <class T>
std::string outcome(const json& params) {
    // The error text, compared as a string, lets a failed check show why the params did not read
    // as T.
    auto r = vj::from_value<T>(params);
    return r ? "ok" : r.error().to_string();
}

std::string id_text(const json& braced) {
    // The id must parse, as it is dereferenced unchecked; printing it back gives every id one text
    // form, so ids from different fields compare equal in sets and maps.
    return vj::uuid_to_string(*vj::parse_uuid(braced.get<std::string>()));
}

TEST(SampleFile, ParsesWithTheJsonLayerAndRefusesBrokenDocuments) {
    auto doc = vj::parse_value(sample_text());
    ASSERT_TRUE(doc) << doc.error().to_string();
    ASSERT_TRUE(SampleInstallation::load(NYMEAD_PEER_SAMPLE));
    // A path with no file must fail to load.
    EXPECT_FALSE(SampleInstallation::load("/nonexistent/sample.json"));

    // Copies the parsed document, drops one key and gives back the text, for a document wrong in
    // just that way.
    auto without = [&](const char* key) {
        json d = *doc;
        d.erase(key);
        return d.dump();
    };
    json bad_live = *doc;
    // A text where a number is wanted breaks livePower while the rest stays valid.
    bad_live["livePower"][0]["base"] = "high";
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {"{\"things\": [", "EOF while parsing a list at line 1 column 12"},
        {"[]", "sample installation: the document must be an object"},
        {without("things"), "sample installation: \"things\" must be an array"},
        {without("answers"), "sample installation: \"answers\" and \"hello\" must be objects"},
        {bad_live.dump(),
         "sample installation: every element of \"livePower\" needs the numbers \"base\" and \"swing\""},
    };
    // The truncated text is 12 characters long, so its end of input is reported at column 12; the
    // others parse as JSON but break a rule of the sample, and each error text must match exactly.
    for (const auto& c : cases) {
        auto sample = SampleInstallation::parse(c.text);
        ASSERT_FALSE(sample) << c.error;
        EXPECT_EQ(sample.error().to_string(), c.error);
    }
}

TEST(SampleFile, ReferencesHoldTogetherAndCoverTheInstallationKinds) {
    json doc = *vj::parse_value(sample_text());
    std::map<std::string, json> classes;
    std::set<std::string> interfaces;
    // Classes are keyed by the printed id, so things find theirs however the id is spelled.
    for (const auto& c : doc["thingClasses"]) {
        classes[id_text(c["id"])] = c;
        for (const auto& i : c["interfaces"]) {
            interfaces.insert(i.get<std::string>());
        }
    }
    // Each of these interfaces must appear on at least one class.
    for (const char* wanted :
         {"energymeter", "solarinverter", "smartmeterproducer", "energystorage", "evcharger", "heatpump"}) {
        EXPECT_TRUE(interfaces.count(wanted)) << wanted;
    }
    auto ids_of = [](const json& list, const char* key) {
        std::set<std::string> ids;
        for (const auto& item : list) {
            ids.insert(id_text(item[key]));
        }
        return ids;
    };
    std::set<std::string> thing_ids;
    for (const auto& t : doc["things"]) {
        thing_ids.insert(id_text(t["id"]));
        ASSERT_TRUE(classes.count(id_text(t["thingClassId"]))) << t["name"];
        const json& c = classes[id_text(t["thingClassId"])];
        // Equal sets fail both when a thing lacks a type of its class and when it carries one the
        // class does not define.
        EXPECT_EQ(ids_of(t["states"], "stateTypeId"), ids_of(c["stateTypes"], "id")) << t["name"];
        EXPECT_EQ(ids_of(t["params"], "paramTypeId"), ids_of(c["paramTypes"], "id")) << t["name"];
        EXPECT_EQ(ids_of(t["settings"], "paramTypeId"), ids_of(c["settingsTypes"], "id")) << t["name"];
    }
    // Eighteen distinct ids; a duplicate id would shrink the set.
    EXPECT_EQ(thing_ids.size(), 18u);
    EXPECT_TRUE(thing_ids.count(id_text(doc["rootMeterThingId"])));
    // The root meter and every moving power value must point at things of the file.
    for (const auto& live : doc["livePower"]) {
        EXPECT_TRUE(thing_ids.count(id_text(live["thingId"])));
    }
}

class SampleServed : public PeerFixture {
  protected:
    void SetUp() override {
        auto loaded = SampleInstallation::load(NYMEAD_PEER_SAMPLE);
        ASSERT_TRUE(loaded) << loaded.error().to_string();
        sample = *loaded;
        doc = *vj::parse_value(sample_text());
        // serve_sample runs before PeerFixture::SetUp starts the peer and connects the client; doc
        // keeps the raw file for looking up names and expected values.
        serve_sample(peer, sample);
        PeerFixture::SetUp();
    }

    // A failed status is reported, but the params are still returned, so the test goes on.
    json params_of(const std::string& method, const std::optional<json>& params = std::nullopt) {
        json reply = call(method, params);
        EXPECT_EQ(reply["status"], "success") << method << ": " << reply.dump();
        return reply["params"];
    }

    // Thing, state and action ids of the sample by name.
    json thing_named(const std::string& name) {
        // First match by name; a missing name fails the test and gives null.
        for (const auto& t : doc["things"]) {
            if (t["name"] == name) {
                return t;
            }
        }
        ADD_FAILURE() << "no thing " << name;
        return json();
    }
    // Looks in the named list of the thing's own class and compares class ids as raw JSON, so both
    // must be written alike.
    json type_named(const json& thing, const char* list, const std::string& name) {
        for (const auto& c : doc["thingClasses"]) {
            if (c["id"] != thing["thingClassId"]) {
                continue;
            }
            for (const auto& s : c[list]) {
                if (s["name"] == name) {
                    return s["id"];
                }
            }
        }
        ADD_FAILURE() << "no " << list << " " << name;
        return json();
    }
    json state_value(const json& thing_id, const json& state_type_id) {
        // Asks the peer rather than the file, so the value is the one served now; null when the
        // thing has no such state.
        auto values = vj::from_value<nymea::GetStateValues>(
            params_of("Integrations.GetStateValues", json{{"thingId", id_text(thing_id)}}));
        EXPECT_TRUE(values);
        for (const auto& s : values->values.value_or(std::vector<nymea::State>{})) {
            if (s.state_type_id == *vj::parse_uuid(state_type_id.get<std::string>())) {
                return s.value;
            }
        }
        return json();
    }

    std::shared_ptr<SampleInstallation> sample;
    json doc;
};

TEST_F(SampleServed, EveryReplyReadsAsTheDaemonsRecord) {
    // The uuid in the reply must equal the hello uuid of the file.
    auto hello = vj::from_value<nymea::Hello>(params_of("JSONRPC.Hello", json{{"locale", "de_DE"}}));
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->uuid, *vj::parse_uuid(doc["hello"]["uuid"].get<std::string>()));

    auto things = vj::from_value<nymea::GetThings>(params_of("Integrations.GetThings"));
    ASSERT_TRUE(things) << things.error().to_string();
    ASSERT_EQ(things->things.value_or(std::vector<nymea::Thing>{}).size(), 18u);

    // Class ids are taken from the things in their order, so class_ids[2] is the class of the
    // third thing.
    json class_ids = json::array();
    for (const auto& t : *things->things) {
        class_ids.push_back(vj::uuid_to_string(t.thing_class_id));
    }
    auto classes = vj::from_value<nymea::GetThingClasses>(
        params_of("Integrations.GetThingClasses", json{{"thingClassIds", class_ids}}));
    ASSERT_TRUE(classes) << classes.error().to_string();
    EXPECT_EQ(classes->thing_classes.value_or(std::vector<nymea::ThingClass>{}).size(), 18u);
    // Asking for one class id must give just that class, so the list is filtered by id.
    auto one = vj::from_value<nymea::GetThingClasses>(
        params_of("Integrations.GetThingClasses", json{{"thingClassIds", json::array({class_ids[2]})}}));
    ASSERT_TRUE(one && one->thing_classes && one->thing_classes->size() == 1u);
    EXPECT_EQ(vj::uuid_to_string(one->thing_classes->front().id), class_ids[2]);

    for (const auto& t : *things->things) {
        auto types = vj::from_value<nymea::GetStateTypes>(params_of(
            "Integrations.GetStateTypes", json{{"thingClassId", vj::uuid_to_string(t.thing_class_id)}}));
        ASSERT_TRUE(types) << types.error().to_string();
        // Each thing has as many states as its class has state types.
        EXPECT_EQ(types->state_types.size(), t.states.size());
        EXPECT_EQ(outcome<nymea::GetStateValues>(
                      params_of("Integrations.GetStateValues", json{{"thingId", vj::uuid_to_string(t.id)}})),
                  "ok");
    }

    auto root = vj::from_value<nymea::GetRootMeter>(params_of("Energy.GetRootMeter"));
    ASSERT_TRUE(root && root->root_meter_thing_id);
    EXPECT_EQ(*root->root_meter_thing_id, *vj::parse_uuid(doc["rootMeterThingId"].get<std::string>()));
}

TEST_F(SampleServed, EveryHemsGetterReadsAsItsRecord) {
    using Reader = std::string (*)(const json&);
    // Each getter is paired with the reader of its record, so one loop checks them all.
    const std::pair<const char*, Reader> getters[] = {
        {"Hems.GetPvConfigurations", &outcome<nymea::GetPvConfigurations>},
        {"Hems.GetBatteryConfigurations", &outcome<nymea::GetBatteryConfigurations>},
        {"Hems.GetChargingConfigurations", &outcome<nymea::GetChargingConfigurations>},
        {"Hems.GetChargingOptimizationConfigurations",
         &outcome<nymea::GetChargingOptimizationConfigurations>},
        {"Hems.GetChargingSessionConfigurations", &outcome<nymea::GetChargingSessionConfigurations>},
        {"Hems.GetHeatingConfigurations", &outcome<nymea::GetHeatingConfigurations>},
        {"Hems.GetHeatingRodConfigurations", &outcome<nymea::GetHeatingRodConfigurations>},
        {"Hems.GetUserConfigurations", &outcome<nymea::GetUserConfigurations>},
        {"Hems.GetWashingMachineConfigurations", &outcome<nymea::GetWashingMachineConfigurations>},
        {"Hems.GetSwitchConfigurations", &outcome<nymea::GetSwitchConfigurations>},
        {"Hems.GetDynamicElectricPricingConfigurations",
         &outcome<nymea::GetDynamicElectricPricingConfigurations>},
        {"Hems.GetEmsConfigurations", &outcome<nymea::GetEmsConfigurations>},
        {"Hems.GetHousholdPhaseLimit", &outcome<nymea::GetHousholdPhaseLimit>},
        {"Hems.GetCloudConfiguration", &outcome<nymea::GetCloudConfiguration>},
        {"Hems.GetDevConfigPvSurplus", &outcome<nymea::GetDevConfigPvSurplus>},
    };
    for (const auto& [method, read] : getters) {
        EXPECT_EQ(read(params_of(method)), "ok") << method;
    }
}

TEST_F(SampleServed, ActionsSetWritableStatesAndAreAnnounced) {
    json wallbox = thing_named("Garage wallbox");
    json current = type_named(wallbox, "stateTypes", "maxChargingCurrent");
    // The action type id is the id of the state type it sets, and its one param carries that same
    // id with the value as text.
    json action_params = json::array({json{{"paramTypeId", id_text(current)}, {"value", "10"}}});
    struct Case {
        json thing_id;
        json action_id;
        json params;
        const char* thing_error;
    } cases[] = {
        {id_text(wallbox["id"]), id_text(current), action_params, "ThingErrorNoError"},
        {"5f7b2c1e-0000-4000-8000-000000000001", id_text(current), action_params, "ThingErrorThingNotFound"},
        {id_text(wallbox["id"]), "5f7b2c1e-0000-4000-8000-000000000002", action_params,
         "ThingErrorActionTypeNotFound"},
        {id_text(wallbox["id"]), id_text(current),
         json::array({json{{"paramTypeId", id_text(current)}, {"value", "ten"}}}),
         "ThingErrorInvalidParameter"},
        {id_text(wallbox["id"]), id_text(current), json(), "ThingErrorMissingParameter"},
    };
    // The cases run in order: a valid action, an unknown thing, an unknown action type, a value
    // that is not a number, and no params at all; each must give its own thingError.
    for (const auto& c : cases) {
        json reply =
            params_of("Integrations.ExecuteAction",
                      json{{"actionTypeId", c.action_id}, {"params", c.params}, {"thingId", c.thing_id}});
        EXPECT_EQ(reply["thingError"], c.thing_error) << c.thing_error;
    }
    // Only the accepted action changed the state and was announced, with a number.
    EXPECT_EQ(state_value(wallbox["id"], current), 10);
    // The marker goes out after the replies; if the message after the one StateChanged is the
    // marker, no other change was announced.
    peer.notify("Marker.End", json::object());
    auto changed = client.next();
    ASSERT_TRUE(changed);
    EXPECT_EQ((*changed)["notification"], "Integrations.StateChanged");
    auto record = vj::from_value<nymea::StateChanged>((*changed)["params"]);
    ASSERT_TRUE(record) << record.error().to_string();
    EXPECT_EQ(record->value, 10);
    EXPECT_EQ(client.next().value_or(json())["notification"], "Marker.End") << "one announcement only";
}

TEST_F(SampleServed, SettingsAreCheckedWhollyBeforeAnyIsApplied) {
    json battery = thing_named("Home battery");
    json minimum = type_named(battery, "settingsTypes", "minimumLevel");
    json good{{"paramTypeId", id_text(minimum)}, {"value", "20"}};
    json unknown{{"paramTypeId", "5f7b2c1e-0000-4000-8000-000000000003"}, {"value", "1"}};
    auto set = [&](json settings) {
        return params_of("Integrations.SetThingSettings",
                         json{{"settings", settings}, {"thingId", id_text(battery["id"])}});
    };
    EXPECT_EQ(
        set(json::array({json{{"paramTypeId", id_text(minimum)}, {"value", "30"}}, unknown}))["thingError"],
        "ThingErrorInvalidParameter");
    EXPECT_EQ(set(json::array({good}))["thingError"], "ThingErrorNoError");
    auto things = vj::from_value<nymea::GetThings>(
        params_of("Integrations.GetThings", json{{"thingId", id_text(battery["id"])}}));
    ASSERT_TRUE(things && things->things && things->things->size() == 1u);
    const auto& settings = things->things->front().settings.value_or(std::vector<nymea::Param>{});
    ASSERT_EQ(settings.size(), 1u);
    // 20 from the second call, not 30 from the refused batch.
    EXPECT_EQ(settings[0].value, 20);
    auto announced = client.next();
    ASSERT_TRUE(announced);
    // The first message is the announcement of the accepted setting; the refused batch announced
    // nothing.
    EXPECT_EQ((*announced)["notification"], "Integrations.ThingSettingChanged");
    EXPECT_EQ((*announced)["params"]["value"], 20);
}

TEST_F(SampleServed, PowerValuesMoveAndTheGridMeterBalancesThem) {
    const json& live = doc["livePower"];
    std::vector<double> previous;
    for (int round = 0; round < 3; ++round) {
        // advance() moves every livePower value once and gives the params it announced, one per
        // entry, in the order they are sent.
        auto pushed = sample->advance();
        ASSERT_EQ(pushed.size(), live.size());
        std::vector<nymea::StateChanged> changes;
        for (std::size_t i = 0; i < pushed.size(); ++i) {
            auto m = client.next();
            ASSERT_TRUE(m);
            EXPECT_EQ((*m)["params"], pushed[i]);
            auto record = vj::from_value<nymea::StateChanged>((*m)["params"]);
            ASSERT_TRUE(record) << record.error().to_string();
            changes.push_back(*record);
        }
        double devices = 0;
        std::vector<double> values;
        // Changes are matched to entries by thing id, so the order of the messages does not matter
        // here.
        for (const auto& entry : live) {
            auto thing = *vj::parse_uuid(entry["thingId"].get<std::string>());
            auto it = std::find_if(changes.begin(), changes.end(),
                                   [&](const auto& c) { return c.thing_id == thing; });
            ASSERT_NE(it, changes.end());
            double v = it->value.get<double>();
            values.push_back(v);
            if (!entry.value("balance", false)) {
                devices += v;
                // A device value stays within base plus or minus swing, with 0.1 of slack.
                EXPECT_LE(std::abs(v - entry["base"].get<double>()), entry["swing"].get<double>() + 0.1);
            }
            // The value served now must equal the one just announced.
            EXPECT_EQ(state_value(entry["thingId"], entry["stateTypeId"]), v);
        }
        // The grid meter carries the devices' sum on top of its own base load.
        const json& meter = live.back();
        ASSERT_TRUE(meter.value("balance", false));
        // For example, devices summing 3000 and a meter base of 400 with swing 100 need a meter
        // value between 3299.8 and 3500.2.
        EXPECT_LE(std::abs(values.back() - devices - meter["base"].get<double>()),
                  meter["swing"].get<double>() + 0.2);
        // Every round must move at least one value; the first round compares with an empty list.
        EXPECT_NE(values, previous);
        previous = values;
    }
}

TEST_F(SampleServed, MqttConnectionStatusIsKept) {
    // The status starts false; a bool sets it, and the reply params are an empty object.
    EXPECT_FALSE(sample->mqtt_connected());
    EXPECT_EQ(params_of("Hems.SetMqttConnectionStatus", json{{"connected", true}}), json::object());
    EXPECT_EQ(sample->mqtt_connected(), true);
    // A string instead of a bool is an error and leaves the status as it was.
    EXPECT_EQ(call("Hems.SetMqttConnectionStatus", json{{"connected", "yes"}})["status"], "error");
    EXPECT_EQ(sample->mqtt_connected(), true);
}

}  // namespace
}  // namespace sample_installation_test
}  // namespace vandrel::testing
