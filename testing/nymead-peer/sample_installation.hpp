#pragma once

// A sample energy installation served by the nymead test peer: a grid meter, a PV inverter,
// a battery, a wallbox and a heat pump with their thing classes and the Hems configuration,
// read from one JSON file so that the tests and the run command see the same installation.

#include "nymead_peer.hpp"
#include "script.hpp"

#include "json/error.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vandrel::testing {

class SampleInstallation {
  public:
    using Notifier = std::function<void(const std::string& name, const nlohmann::json& params)>;

    // The document: "hello" (the greeting's params), "rootMeterThingId", "thingClasses",
    // "things", "answers" (reply params by method, for the methods answered as stored) and
    // "livePower" (the power states that advance() moves).
    static json::Result<std::shared_ptr<SampleInstallation>> parse(std::string_view text);
    static json::Result<std::shared_ptr<SampleInstallation>> load(const std::string& path);

    HelloConfig hello() const;
    // The things as they stand now, states and settings included.
    nlohmann::json things() const;
    // The last connection status that "Hems.SetMqttConnectionStatus" reported.
    std::optional<bool> mqtt_connected() const;

    // Answers a request for one of the installation's methods, none for any other method.
    // Actions and settings change the things and are announced through the notifier.
    std::optional<Reply> answer(const nlohmann::json& request);

    // Moves every live power value one step on and announces each as
    // "Integrations.StateChanged"; returns the params of those notifications.
    std::vector<nlohmann::json> advance();

    void set_notifier(Notifier notifier);

    // --- changing the installation while it is served; each is announced as nymead does -------
    // Adds the thing (its class must be in the document; absent "states", "params" and
    // "settings" are filled from the class) and announces "Integrations.ThingAdded"; false when
    // the id is taken or the class unknown.
    bool add_thing(nlohmann::json thing);
    // "Integrations.ThingChanged"; false for an unknown thing.
    bool rename_thing(const std::string& thing_id, const std::string& name);
    // Sets one param of a thing, added when missing; "Integrations.ThingChanged".
    bool set_thing_param(const std::string& thing_id, const std::string& param_type_id, nlohmann::json value);
    // "Integrations.ThingRemoved"; false for an unknown thing.
    bool remove_thing(const std::string& thing_id);
    // Applies one line of the peer's command language: "add <thing JSON>", "rename <thing id>
    // <name>", "param <thing id> <param type id> <value JSON>" or "remove <thing id>". Gives
    // none on success, else why the line was refused.
    std::optional<std::string> apply_command(std::string_view line);

    explicit SampleInstallation(nlohmann::json document);

  private:
    nlohmann::json get_things(const nlohmann::json& params) const;
    nlohmann::json get_thing_classes(const nlohmann::json& params) const;
    nlohmann::json get_state_types(const nlohmann::json& params) const;
    nlohmann::json get_state_values(const nlohmann::json& params) const;
    nlohmann::json execute_action(const nlohmann::json& params, std::vector<nlohmann::json>& changed);
    nlohmann::json set_thing_settings(const nlohmann::json& params, std::vector<nlohmann::json>& changed);
    void announce(const std::string& name, const std::vector<nlohmann::json>& params) const;
    const nlohmann::json* find_thing(const nlohmann::json& id) const;
    nlohmann::json* find_thing(const nlohmann::json& id);

    mutable std::mutex mutex_;
    nlohmann::json doc_;
    long step_ = 0;
    std::optional<bool> mqtt_connected_;
    Notifier notifier_;
    // Bare lower-case thing id -> position in "things"; checked at each use, rebuilt when stale.
    mutable std::unordered_map<std::string, std::size_t> thing_index_;
};

// Lets the peer greet with the sample's Hello, answer the sample's methods and push the
// sample's notifications. The peer must outlive every later call on the sample.
void serve_sample(NymeadPeer& peer, const std::shared_ptr<SampleInstallation>& sample);

}  // namespace vandrel::testing
