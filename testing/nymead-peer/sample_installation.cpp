/*
 * Serves a simulated nymead installation held as one JSON document. parse and load check the
 * document's shape once; answer then maps method names onto reads and changes of that document,
 * and advance moves the configured power states along a sine wave. Each public entry point holds
 * mutex_ while it touches doc_, collects notification params on the way, and releases the lock
 * before announce hands them to the notifier. Thing lookups go through find_thing and its lazily
 * rebuilt index, and serve_sample connects the object to a NymeadPeer.
 */
#include "sample_installation.hpp"

#include "json/reader.hpp"
#include "json/uuid.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>
#include <utility>

namespace vandrel::testing {

namespace vj = vandrel::json;
using Json = nlohmann::json;

namespace {

// The success value of "thingError". execute_action also returns it when an action sets no state.
constexpr std::string_view kNoError = "ThingErrorNoError";

// nymead writes its UUIDs in braces while the daemon sends them bare: compare the ids, not
// the texts. The common forms are compared without parsing, which keeps large installations fast.
std::string_view bare_id(std::string_view text);

// The id as the index keeps it: without braces, in lower case.
std::string id_key(std::string_view text) {
    // Strips the braces first, so "{ABC…}" and "abc…" give the same key.
    std::string key(bare_id(text));
    for (char& c : key) {
        // The cast to unsigned char keeps std::tolower defined for bytes above 127.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return key;
}

std::string_view bare_id(std::string_view text) {
    // Only a 38-character text framed by braces (a braced 36-character UUID) loses them. A shorter
    // text such as "{x}" is returned unchanged.
    if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
        return text.substr(1, 36);
    }
    return text;
}

// Non-strings never match, so two absent members (both null) are not the same id.
bool same_id(const Json& value, const Json& wanted) {
    if (!value.is_string() || !wanted.is_string()) {
        return false;
    }
    const auto& a = value.get_ref<const std::string&>();
    const auto& b = wanted.get_ref<const std::string&>();
    const std::string_view x = bare_id(a);
    const std::string_view y = bare_id(b);
    // Fast path: two bare 36-character texts are compared case-insensitively, character by
    // character, without parsing.
    if (x.size() == 36 && y.size() == 36) {
        return std::equal(x.begin(), x.end(), y.begin(), [](char p, char q) {
            return std::tolower(static_cast<unsigned char>(p)) == std::tolower(static_cast<unsigned char>(q));
        });
    }
    // Other forms are parsed from the original texts. If either fails to parse, the texts must be
    // exactly equal.
    auto ua = vj::parse_uuid(a);
    auto ub = vj::parse_uuid(b);
    return ua && ub ? *ua == *ub : a == b;
}

// Returns a static null for a non-object or a missing key, so lookups can be chained without
// checks. The reference stays valid for the whole program.
const Json& member(const Json& object, const char* key) {
    static const Json none;
    if (!object.is_object()) {
        return none;
    }
    auto it = object.find(key);
    return it == object.end() ? none : *it;
}

// Works on const and mutable lists alike. The pointer goes into the list and no longer holds once
// the array grows or shrinks. A non-array gives nullptr.
template <class J>
J* find_by(J& list, const char* key, const Json& wanted) {
    if (!list.is_array()) {
        return nullptr;
    }
    for (auto& item : list) {
        if (same_id(member(item, key), wanted)) {
            return &item;
        }
    }
    return nullptr;
}

Json thing_error(std::string_view error) {
    return Json{{"thingError", error}};
}

// The daemon sends every action and setting value as a string; nymead stores it in the
// type the state or param is declared with.
std::optional<Json> typed_value(const Json& value, const Json& type) {
    if (!value.is_string()) {
        return value;
    }
    const auto& text = value.get_ref<const std::string&>();
    const char* first = text.data();
    const char* last = first + text.size();
    auto whole = [&](const auto& parsed, const std::from_chars_result& result) -> std::optional<Json> {
        // The whole text must be consumed and fit the type. For Int, "12abc" stops at 'a' and is
        // refused, and a value out of range fails with result_out_of_range.
        if (result.ec != std::errc() || result.ptr != last) {
            return std::nullopt;
        }
        return Json(parsed);
    };
    if (type == "Bool") {
        // Only the exact lower-case words count; "True" or "1" are refused.
        if (text == "true" || text == "false") {
            return Json(text == "true");
        }
        return std::nullopt;
    }
    if (type == "Int") {
        std::int64_t v = 0;
        auto r = std::from_chars(first, last, v);
        return whole(v, r);
    }
    if (type == "Uint") {
        std::uint64_t v = 0;
        // std::from_chars takes no leading '+' or whitespace, and for an unsigned type no '-', so
        // "-1" is refused.
        auto r = std::from_chars(first, last, v);
        return whole(v, r);
    }
    if (type == "Double") {
        double v = 0;
        auto r = std::from_chars(first, last, v);
        return whole(v, r);
    }
    return value;
}

vj::Error sample_error(const std::string& what) {
    return vj::data_error("sample installation: " + what);
}

// Fails on the first element that lacks any of the listed members as a string. An empty array
// passes.
std::optional<vj::Error> check_list(const Json& doc, const char* key, const std::vector<const char*>& ids) {
    const Json& list = member(doc, key);
    if (!list.is_array()) {
        return sample_error(std::string("\"") + key + "\" must be an array");
    }
    for (const auto& item : list) {
        for (const char* id : ids) {
            if (!member(item, id).is_string()) {
                return sample_error(std::string("every element of \"") + key + "\" needs the string \"" + id +
                                    "\"");
            }
        }
    }
    return std::nullopt;
}

}  // namespace

// Checks nothing; parse is what guarantees the members the other methods index without checking.
SampleInstallation::SampleInstallation(Json document) : doc_(std::move(document)) {}

// Large installations (the refresh benchmark serves thousands of things) would make every lookup a
// scan; the index is rebuilt whenever it points past or at another thing.
const Json* SampleInstallation::find_thing(const Json& id) const {
    if (!id.is_string()) {
        return nullptr;
    }
    // Relies on doc_ holding "things", which parse checks but the constructor does not.
    const Json& things = doc_["things"];
    const std::string key = id_key(id.get_ref<const std::string&>());
    auto lookup = [&]() -> const Json* {
        auto found = thing_index_.find(key);
        // A stale entry points either past the end (after a removal) or at a position now holding
        // another thing. same_id catches the second case.
        if (found == thing_index_.end() || found->second >= things.size()) {
            return nullptr;
        }
        const Json& thing = things[found->second];
        return same_id(member(thing, "id"), id) ? &thing : nullptr;
    };
    if (const Json* thing = lookup()) {
        return thing;
    }
    // A miss rebuilds the whole index in one scan, so each lookup of an unknown id costs a full
    // rebuild. With duplicate ids, emplace keeps the first position.
    thing_index_.clear();
    for (std::size_t i = 0; i < things.size(); ++i) {
        if (member(things[i], "id").is_string()) {
            thing_index_.emplace(id_key(things[i]["id"].get_ref<const std::string&>()), i);
        }
    }
    // Second try on the fresh index; nullptr now means the id is really absent.
    return lookup();
}

Json* SampleInstallation::find_thing(const Json& id) {
    // Casting away const is sound because this overload is only reached through a mutable object.
    return const_cast<Json*>(std::as_const(*this).find_thing(id));
}

// Checks are made in order and the first failure is returned, so a document with several faults
// reports only the earliest.
vj::Result<std::shared_ptr<SampleInstallation>> SampleInstallation::parse(std::string_view text) {
    auto doc = vj::parse_value(text);
    if (!doc) {
        return doc.error();
    }
    if (!doc->is_object()) {
        return sample_error("the document must be an object");
    }
    struct Required {
        const char* list;
        std::vector<const char*> ids;
    };
    const Required required[] = {{"thingClasses", {"id"}},
                                 {"things", {"id", "thingClassId"}},
                                 {"livePower", {"thingId", "stateTypeId"}}};
    for (const auto& r : required) {
        if (auto bad = check_list(*doc, r.list, r.ids)) {
            return *bad;
        }
    }
    for (const auto& live : (*doc)["livePower"]) {
        // advance reads "base" and "swing" with get<double>, which this check makes safe.
        if (!member(live, "base").is_number() || !member(live, "swing").is_number()) {
            return sample_error("every element of \"livePower\" needs the numbers \"base\" and \"swing\"");
        }
    }
    if (!member(*doc, "answers").is_object() || !member(*doc, "hello").is_object()) {
        return sample_error("\"answers\" and \"hello\" must be objects");
    }
    return std::make_shared<SampleInstallation>(std::move(*doc));
}

vj::Result<std::shared_ptr<SampleInstallation>> SampleInstallation::load(const std::string& path) {
    // Binary mode leaves the bytes as they are; the whole file is read before parsing.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return sample_error("cannot open " + path);
    }
    std::ostringstream text;
    text << in.rdbuf();
    return parse(text.str());
}

HelloConfig SampleInstallation::hello() const {
    std::lock_guard lock(mutex_);
    // Rebuilt from the stored params on every call.
    return HelloConfig::from_params(doc_["hello"]);
}

Json SampleInstallation::things() const {
    std::lock_guard lock(mutex_);
    // Returns a copy taken under the lock, so the caller can read it while the installation keeps
    // changing.
    return doc_["things"];
}

std::optional<bool> SampleInstallation::mqtt_connected() const {
    std::lock_guard lock(mutex_);
    return mqtt_connected_;
}

void SampleInstallation::set_notifier(Notifier notifier) {
    std::lock_guard lock(mutex_);
    notifier_ = std::move(notifier);
}

std::optional<Reply> SampleInstallation::answer(const Json& request) {
    // A missing or non-string method becomes "", which matches no built-in method and only a
    // stored answer with an empty key.
    const std::string method =
        member(request, "method").is_string() ? request["method"].get<std::string>() : "";
    const Json& params = member(request, "params");
    std::vector<Json> states_changed;
    std::vector<Json> settings_changed;
    std::optional<Reply> reply;
    {
        std::lock_guard lock(mutex_);
        if (method == "Integrations.GetThings") {
            reply = Reply::success(get_things(params));
        } else if (method == "Integrations.GetThingClasses") {
            reply = Reply::success(get_thing_classes(params));
        } else if (method == "Integrations.GetStateTypes") {
            reply = Reply::success(get_state_types(params));
        } else if (method == "Integrations.GetStateValues") {
            reply = Reply::success(get_state_values(params));
        } else if (method == "Energy.GetRootMeter") {
            reply = Reply::success(Json{{"rootMeterThingId", member(doc_, "rootMeterThingId")}});
        } else if (method == "Integrations.ExecuteAction") {
            reply = Reply::success(execute_action(params, states_changed));
        } else if (method == "Integrations.SetThingSettings") {
            reply = Reply::success(set_thing_settings(params, settings_changed));
        } else if (method == "Hems.SetMqttConnectionStatus") {
            if (!member(params, "connected").is_boolean()) {
                // Leaves before any state is changed, so nothing is announced.
                return Reply::failure("Invalid params: \"connected\" must be a bool");
            }
            mqtt_connected_ = params["connected"].get<bool>();
            reply = Reply::success();
        } else if (auto it = doc_["answers"].find(method); it != doc_["answers"].end()) {
            reply = Reply::success(*it);
        }
    }
    // Sent after the lock is released; an empty list sends nothing.
    announce("Integrations.StateChanged", states_changed);
    announce("Integrations.ThingSettingChanged", settings_changed);
    return reply;
}

Json SampleInstallation::get_things(const Json& params) const {
    const Json& wanted = member(params, "thingId");
    // A missing or null thingId asks for every thing; any other id gives a one-element list or
    // ThingNotFound.
    if (wanted.is_null()) {
        return Json{{"thingError", kNoError}, {"things", doc_["things"]}};
    }
    const Json* thing = find_thing(wanted);
    if (!thing) {
        return thing_error("ThingErrorThingNotFound");
    }
    return Json{{"thingError", kNoError}, {"things", Json::array({*thing})}};
}

Json SampleInstallation::get_thing_classes(const Json& params) const {
    const Json& wanted = member(params, "thingClassIds");
    Json classes = Json::array();
    for (const auto& c : doc_["thingClasses"]) {
        // Without an array every class is returned. With an array, a class is returned when any
        // listed id matches it, so an empty array returns none.
        bool asked = !wanted.is_array() || std::any_of(wanted.begin(), wanted.end(),
                                                       [&](const Json& id) { return same_id(c["id"], id); });
        if (asked) {
            classes.push_back(c);
        }
    }
    return Json{{"thingClasses", std::move(classes)}, {"thingError", kNoError}};
}

Json SampleInstallation::get_state_types(const Json& params) const {
    const Json* c = find_by(doc_["thingClasses"], "id", member(params, "thingClassId"));
    // An unknown class gives an empty list, not an error.
    return Json{{"stateTypes", c ? member(*c, "stateTypes") : Json::array()}};
}

Json SampleInstallation::get_state_values(const Json& params) const {
    const Json* thing = find_thing(member(params, "thingId"));
    if (!thing) {
        return thing_error("ThingErrorThingNotFound");
    }
    return Json{{"thingError", kNoError}, {"values", member(*thing, "states")}};
}

// Each lookup fails with its own error name: the thing, then its class, then the action type
// within that class.
Json SampleInstallation::execute_action(const Json& params, std::vector<Json>& changed) {
    Json* thing = find_thing(member(params, "thingId"));
    if (!thing) {
        return thing_error("ThingErrorThingNotFound");
    }
    const Json* c = find_by(doc_["thingClasses"], "id", (*thing)["thingClassId"]);
    if (!c) {
        return thing_error("ThingErrorThingClassNotFound");
    }
    const Json* action = find_by(member(*c, "actionTypes"), "id", member(params, "actionTypeId"));
    if (!action) {
        return thing_error("ThingErrorActionTypeNotFound");
    }
    // An action that shares its id with a state type sets that state; its one param carries
    // the value.
    const Json* state_type = find_by(member(*c, "stateTypes"), "id", (*action)["id"]);
    Json* state = find_by((*thing)["states"], "stateTypeId", (*action)["id"]);
    // An action that sets no state succeeds without changing anything.
    if (!state_type || !state) {
        return thing_error(kNoError);
    }
    // The value's param is found by a paramTypeId equal to the action id.
    const Json* param = find_by(member(params, "params"), "paramTypeId", (*action)["id"]);
    if (!param || !param->contains("value")) {
        return thing_error("ThingErrorMissingParameter");
    }
    // Typed from the state type. With a "Double" state, "7.5" is stored and announced as the
    // number 7.5, while "7,5" gives InvalidParameter.
    auto value = typed_value((*param)["value"], member(*state_type, "type"));
    if (!value) {
        return thing_error("ThingErrorInvalidParameter");
    }
    (*state)["value"] = *value;
    changed.push_back(
        Json{{"thingId", (*thing)["id"]}, {"stateTypeId", (*state)["stateTypeId"]}, {"value", *value}});
    return thing_error(kNoError);
}

Json SampleInstallation::set_thing_settings(const Json& params, std::vector<Json>& changed) {
    Json* thing = find_thing(member(params, "thingId"));
    if (!thing) {
        return thing_error("ThingErrorThingNotFound");
    }
    const Json* c = find_by(doc_["thingClasses"], "id", (*thing)["thingClassId"]);
    const Json& updates = member(params, "settings");
    if (!c || !updates.is_array()) {
        return thing_error("ThingErrorInvalidParameter");
    }
    // Every update is checked before any is applied, as a refused request changes nothing.
    std::vector<std::pair<Json, Json>> accepted;
    for (const auto& update : updates) {
        const Json* type = find_by(member(*c, "settingsTypes"), "id", member(update, "paramTypeId"));
        // An unknown setting type yields nullopt through the ternary, so it is refused like a bad
        // value.
        auto value = type ? typed_value(member(update, "value"), member(*type, "type")) : std::nullopt;
        // Without the contains check, a missing value would arrive as null and pass typed_value
        // unchanged.
        if (!value || !update.contains("value")) {
            return thing_error("ThingErrorInvalidParameter");
        }
        // Stores the class's spelling of the id, so braces or case from the request do not reach
        // the document.
        accepted.emplace_back((*type)["id"], *value);
    }
    Json& settings = (*thing)["settings"];
    // A thing without a settings list gets an empty one before updates are merged in.
    if (!settings.is_array()) {
        settings = Json::array();
    }
    for (auto& [id, value] : accepted) {
        // An existing entry is updated in place; an unknown one is appended. An empty update list
        // succeeds and changes nothing.
        if (Json* current = find_by(settings, "paramTypeId", id)) {
            (*current)["value"] = value;
        } else {
            settings.push_back(Json{{"paramTypeId", id}, {"value", value}});
        }
        changed.push_back(Json{{"thingId", (*thing)["id"]}, {"paramTypeId", id}, {"value", value}});
    }
    return thing_error(kNoError);
}

std::vector<Json> SampleInstallation::advance() {
    std::vector<Json> changed;
    {
        std::lock_guard lock(mutex_);
        // Incremented first, so the first call computes step 1.
        ++step_;
        const Json& live_list = doc_["livePower"];
        double devices = 0;
        // Devices first: the grid meter, marked "balance", sees their sum on top of its own
        // base load.
        for (bool balance_pass : {false, true}) {
            for (std::size_t i = 0; i < live_list.size(); ++i) {
                const Json& live = live_list[i];
                // Only a literal true marks the grid meter; a string "true" or 1 does not.
                bool balance = member(live, "balance") == Json(true);
                if (balance != balance_pass) {
                    continue;
                }
                // Each entry's phase is offset by its position, so values do not move in lockstep.
                // At step 1, position 0 with base 100 and swing 50 gives 100 + 50·sin(0.9) ≈
                // 139.17, rounded to 139.2.
                double wave = std::sin(0.9 * static_cast<double>(step_) + 1.3 * static_cast<double>(i));
                double value = live["base"].get<double>() + live["swing"].get<double>() * wave;
                // A balance entry adds the sum of this step's device values, already rounded to
                // one decimal.
                value = std::round((balance ? value + devices : value) * 10.0) / 10.0;
                if (!balance) {
                    devices += value;
                }
                Json* thing = find_thing(live["thingId"]);
                Json* state =
                    thing ? find_by((*thing)["states"], "stateTypeId", live["stateTypeId"]) : nullptr;
                // An entry whose thing or state is missing changes nothing but is still announced.
                if (state) {
                    (*state)["value"] = value;
                }
                changed.push_back(Json{
                    {"thingId", live["thingId"]}, {"stateTypeId", live["stateTypeId"]}, {"value", value}});
            }
        }
    }
    announce("Integrations.StateChanged", changed);
    return changed;
}

void SampleInstallation::announce(const std::string& name, const std::vector<Json>& params) const {
    // The notifier is copied under the lock and called without it, so it may call back into this
    // object. Each param becomes its own notification, in order.
    Notifier notify;
    {
        std::lock_guard lock(mutex_);
        notify = notifier_;
    }
    if (!notify) {
        return;
    }
    for (const auto& p : params) {
        notify(name, p);
    }
}

bool SampleInstallation::add_thing(Json thing) {
    Json announced;
    {
        std::lock_guard lock(mutex_);
        // Refuses a non-object, an id already present, or a non-string id. find_thing gives
        // nullptr for a non-string, so the order of these checks is harmless.
        if (!thing.is_object() || find_thing(member(thing, "id")) || !member(thing, "id").is_string()) {
            return false;
        }
        const Json* c = find_by(doc_["thingClasses"], "id", member(thing, "thingClassId"));
        if (!c) {
            return false;
        }
        // Runs only when the key is absent. Each entry takes the class type's id and its
        // "defaultValue", or null when that is missing.
        auto fill = [&](const char* key, const char* types, const char* id_key) {
            if (thing.contains(key)) {
                return;
            }
            Json list = Json::array();
            for (const auto& type : member(*c, types)) {
                list.push_back(Json{{id_key, type["id"]}, {"value", member(type, "defaultValue")}});
            }
            thing[key] = std::move(list);
        };
        fill("params", "paramTypes", "paramTypeId");
        fill("settings", "settingsTypes", "paramTypeId");
        fill("states", "stateTypes", "stateTypeId");
        // Every state, including states given by the caller, gets a filter when it has none.
        for (auto& state : thing["states"]) {
            if (!state.contains("filter")) {
                state["filter"] = "StateValueFilterNone";
            }
        }
        for (const char* key : {"setupComplete", "setupStatus", "setupError"}) {
            if (!thing.contains(key)) {
                thing[key] = key == std::string_view("setupComplete") ? Json(true)
                             : key == std::string_view("setupStatus") ? Json("ThingSetupStatusComplete")
                                                                      : Json(kNoError);
            }
        }
        // The index learns about the new position lazily, at the next lookup that misses.
        doc_["things"].push_back(thing);
        announced = Json{{"thing", thing}};
    }
    announce("Integrations.ThingAdded", {announced});
    return true;
}

bool SampleInstallation::rename_thing(const std::string& thing_id, const std::string& name) {
    Json announced;
    {
        std::lock_guard lock(mutex_);
        // Ids are compared as in every lookup, so a braced or upper-case id finds the thing too.
        Json* thing = find_thing(Json(thing_id));
        if (!thing) {
            return false;
        }
        (*thing)["name"] = name;
        announced = Json{{"thing", *thing}};
    }
    announce("Integrations.ThingChanged", {announced});
    return true;
}

bool SampleInstallation::set_thing_param(const std::string& thing_id, const std::string& param_type_id,
                                         Json value) {
    Json announced;
    {
        std::lock_guard lock(mutex_);
        Json* thing = find_thing(Json(thing_id));
        if (!thing) {
            return false;
        }
        // When the thing has no params, operator[] creates a null member, and nlohmann's push_back
        // turns it into an array.
        Json& params = (*thing)["params"];
        if (Json* param = find_by(params, "paramTypeId", Json(param_type_id))) {
            (*param)["value"] = std::move(value);
        } else {
            params.push_back(Json{{"paramTypeId", param_type_id}, {"value", std::move(value)}});
        }
        announced = Json{{"thing", *thing}};
    }
    announce("Integrations.ThingChanged", {announced});
    return true;
}

bool SampleInstallation::remove_thing(const std::string& thing_id) {
    Json announced;
    {
        std::lock_guard lock(mutex_);
        Json& things = doc_["things"];
        // Removal scans the list directly. The index entry left pointing at the erased position is
        // caught as stale at its next use.
        auto it = std::find_if(things.begin(), things.end(),
                               [&](const Json& t) { return same_id(member(t, "id"), Json(thing_id)); });
        if (it == things.end()) {
            return false;
        }
        // The id is copied before the erase, which destroys the element.
        announced = Json{{"thingId", (*it)["id"]}};
        things.erase(it);
    }
    announce("Integrations.ThingRemoved", {announced});
    return true;
}

std::optional<std::string> SampleInstallation::apply_command(std::string_view line) {
    // Skips leading spaces, takes the text up to the next space, then skips the spaces that
    // follow, so line keeps the unread rest.
    auto next_word = [&line]() {
        while (!line.empty() && line.front() == ' ') {
            line.remove_prefix(1);
        }
        auto end = line.find(' ');
        std::string word(line.substr(0, end));
        line.remove_prefix(end == std::string_view::npos ? line.size() : end);
        while (!line.empty() && line.front() == ' ') {
            line.remove_prefix(1);
        }
        return word;
    };
    const std::string command = next_word();
    if (command == "add") {
        auto thing = vj::parse_value(line);
        if (!thing) {
            return "add: " + thing.error().to_string();
        }
        return add_thing(std::move(*thing)) ? std::nullopt
                                            : std::optional<std::string>("add: id taken or class unknown");
    }
    if (command == "rename") {
        const std::string id = next_word();
        // The rest of the line is the name, so a name may contain spaces.
        return rename_thing(id, std::string(line)) ? std::nullopt
                                                   : std::optional<std::string>("rename: no such thing");
    }
    if (command == "param") {
        const std::string id = next_word();
        const std::string type = next_word();
        // The value is parsed as JSON, so a string value must be quoted.
        auto value = vj::parse_value(line);
        if (!value) {
            return "param: " + value.error().to_string();
        }
        return set_thing_param(id, type, std::move(*value))
                   ? std::nullopt
                   : std::optional<std::string>("param: no such thing");
    }
    if (command == "remove") {
        return remove_thing(next_word()) ? std::nullopt : std::optional<std::string>("remove: no such thing");
    }
    // An empty line reports "unknown command: " with nothing after it.
    return "unknown command: " + command;
}

void serve_sample(NymeadPeer& peer, const std::shared_ptr<SampleInstallation>& sample) {
    peer.set_hello(sample->hello());
    // The handler holds a copy of the shared_ptr, keeping the sample alive as long as the peer
    // keeps the handler.
    peer.set_handler([sample](const Json& request) { return sample->answer(request); });
    // The greeting is read once here; the notifier captures the peer by reference.
    sample->set_notifier([&peer](const std::string& name, const Json& params) { peer.notify(name, params); });
}

}  // namespace vandrel::testing
