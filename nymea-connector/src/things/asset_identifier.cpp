/*
 * Derives a stable asset identifier for every fetched thing in three passes of one Resolver.
 * First, every thing of a known class that shows an identity is named by its class and identity;
 * among things that share such a name, only the lowest thing id keeps it. Then each thing is
 * resolved and memoised, recursing through params that name other fetched things, and gets either
 * its identity identifier or one built from the server, its class and its params. Last, fallback
 * identifiers that still collide are replaced by the thing ids of all but the first.
 * AssetNameCache carries name texts from one refresh to the next, so repeated names skip the
 * SHA-1.
 */
#include "things/asset_identifier.hpp"

#include "json/writer.hpp"
#include "log/log.hpp"
#include "nymea_log_targets.hpp"
#include "things/unit_to_quantity.hpp"

#include <boost/uuid/name_generator_sha1.hpp>

#include <algorithm>
#include <map>
#include <optional>
#include <unordered_set>

namespace vandrel::nymea {

namespace {

const ParamType* find_param_type(const ThingClass& thing_class, const json::Uuid& id) {
    for (const auto& type : thing_class.param_types) {
        if (type.id == id) {
            return &type;
        }
    }
    return nullptr;
}

const StateType* find_state_type(const ThingClass& thing_class, const json::Uuid& id) {
    for (const auto& type : thing_class.state_types) {
        if (type.id == id) {
            return &type;
        }
    }
    return nullptr;
}

std::optional<std::string> param_identity(const Thing& thing, const ThingClass& thing_class,
                                          std::string_view type_name) {
    // Params are tried in their order on the thing. A param is skipped when it has no type id, its
    // type is not in the class, or its value is not a non-empty string, so a numeric value never
    // counts as an identity here.
    for (const auto& param : thing.params) {
        if (!param.param_type_id) {
            continue;
        }
        const ParamType* type = find_param_type(thing_class, *param.param_type_id);
        if (type && type->name == type_name && param.value.is_string() &&
            !param.value.get_ref<const std::string&>().empty()) {
            return param.value.get<std::string>();
        }
    }
    return std::nullopt;
}

std::optional<std::string> state_identity(const Thing& thing, const ThingClass& thing_class) {
    for (const auto& state : thing.states) {
        const StateType* type = find_state_type(thing_class, state.state_type_id);
        // Unlike params, any non-null state value counts, and the first such serialNumber state
        // decides. A non-empty string is used as it is; anything else is used as its compact JSON
        // text, so a numeric serial 4711 gives the identity 4711.
        if (!type || type->name != "serialNumber" || state.value.is_null()) {
            continue;
        }
        if (state.value.is_string() && !state.value.get_ref<const std::string&>().empty()) {
            return state.value.get<std::string>();
        }
        return compact_json_text(state.value);
    }
    return std::nullopt;
}

// The identity a thing shows: serial-number param, MAC param, serial-number state.
std::optional<std::string> find_identity(const Thing& thing, const ThingClass& thing_class) {
    if (auto serial = param_identity(thing, thing_class, "serialNumber")) {
        return serial;
    }
    if (auto mac = param_identity(thing, thing_class, "mac")) {
        return mac;
    }
    return state_identity(thing, thing_class);
}

std::string id_list(std::vector<json::Uuid> ids) {
    std::string out = "[";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i > 0) {
            out += ", ";
        }
        out += json::uuid_to_string(ids[i]);
    }
    out += ']';
    return out;
}

// Groups of distinct thing ids that share one identifier, each sorted by thing id.
std::vector<std::vector<json::Uuid>> shared_identifiers(const AssetIdentifierMap& identifiers) {
    std::unordered_map<json::Uuid, std::vector<json::Uuid>, UuidHash> by_identifier;
    for (const auto& [thing_id, identifier] : identifiers) {
        by_identifier[identifier].push_back(thing_id);
    }
    std::vector<std::vector<json::Uuid>> groups;
    for (auto& [identifier, thing_ids] : by_identifier) {
        if (thing_ids.size() > 1) {
            // Sorting each group puts the lowest thing id at its front, and that thing keeps the
            // identifier. Sorting the groups makes the warnings come out in the same order
            // whatever the hash map's iteration order.
            std::sort(thing_ids.begin(), thing_ids.end());
            groups.push_back(std::move(thing_ids));
        }
    }
    std::sort(groups.begin(), groups.end());
    return groups;
}

class Resolver {
  public:
    // The index stores pointers into things, so the list must outlive the Resolver. If a thing id
    // repeats, the later thing in the list wins the index entry.
    Resolver(const std::vector<Thing>& things, const json::Uuid& server_uuid, const ThingClassMap& classes,
             AssetNameCache* names)
        : server_uuid_(server_uuid), classes_(classes), names_(names) {
        for (const auto& thing : things) {
            index_[thing.id] = &thing;
        }
    }

    AssetIdentifierMap run(const std::vector<Thing>& things) {
        // This pass must run before any resolve, because resolve reads identity_identifiers_ and
        // no_identity_ to choose between the identity name and the fallback name.
        settle_shared_identities();
        for (const auto& thing : things) {
            // Each top-level thing starts with an empty chain. Things already resolved as params
            // of earlier things come straight from memo_.
            visiting_.clear();
            resolve(thing.id);
        }
        settle_shared_fallbacks();
        // memo_ is moved out, so each Resolver serves one run, as in compute_asset_identifiers.
        return std::move(memo_);
    }

  private:
    const ThingClass* class_of(const Thing& thing) const {
        auto found = classes_.find(thing.thing_class_id);
        return found == classes_.end() ? nullptr : &found->second;
    }

    // Two things of one class with the same identity would be one asset to the cloud: only the
    // first in thing-id order keeps the identity name.
    void settle_shared_identities() {
        AssetIdentifierMap& by_identity = identity_identifiers_;
        for (const auto& [thing_id, thing] : index_) {
            const ThingClass* thing_class = class_of(*thing);
            if (!thing_class) {
                continue;
            }
            if (auto identity = find_identity(*thing, *thing_class)) {
                by_identity[thing_id] = name_uuid(identity_name(thing->thing_class_id, *identity));
            }
        }
        for (const auto& group : shared_identifiers(by_identity)) {
            log::warn(kThingsTarget,
                      "Things {} would share the asset identifier {}; {} keeps it, the others get their "
                      "fallback identifier",
                      id_list(group), json::uuid_to_string(by_identity[group.front()]),
                      json::uuid_to_string(group.front()));
            // Only the later members of a group lose their identity; resolve then fills their memo
            // entries with fallback names.
            no_identity_.insert(group.begin() + 1, group.end());
        }
    }

    // Things whose params are alike as well cannot be told apart by any name: the later ones
    // in thing-id order are named by their thing id.
    void settle_shared_fallbacks() {
        // By now memo_ holds every fetched thing, so this pass catches any remaining collision.
        // For example, two meters of one class with no identity and identical params get the same
        // fallback name, and the one with the higher thing id is identified by its own thing id.
        for (const auto& group : shared_identifiers(memo_)) {
            log::warn(kThingsTarget,
                      "Things {} would share the asset identifier {}; {} keeps it, the others are identified "
                      "by their thing id",
                      id_list(group), json::uuid_to_string(memo_[group.front()]),
                      json::uuid_to_string(group.front()));
            for (auto it = group.begin() + 1; it != group.end(); ++it) {
                memo_[*it] = *it;
            }
        }
    }

    json::Uuid resolve(const json::Uuid& thing_id) {
        if (auto found = memo_.find(thing_id); found != memo_.end()) {
            return found->second;
        }
        auto indexed = index_.find(thing_id);
        if (indexed == index_.end()) {
            // An id that is not among the fetched things stands for itself and is not memoised.
            return thing_id;
        }
        const Thing& thing = *indexed->second;
        const ThingClass* thing_class = class_of(thing);
        // A thing whose class is not found takes its fallback name, which still carries its class
        // id.
        if (thing_class && !no_identity_.contains(thing_id)) {
            if (auto named = identity_identifiers_.find(thing_id); named != identity_identifiers_.end()) {
                return memo_[thing_id] = named->second;
            }
        }
        return memo_[thing_id] = name_uuid(fallback_name(thing));
    }

    json::Uuid name_uuid(std::string name) {
        // Both paths give the same UUID for the same text; the cache only saves the hash for names
        // already seen.
        return names_ ? names_->name_uuid(std::move(name)) : oid_name_uuid(name);
    }

    // {"nymea_server_uuid":S,"thing_class_id":C,"params":P}
    std::string fallback_name(const Thing& thing) {
        // The thing stays on the chain while its params are translated. For example, if A names B
        // and B names A, resolving A resolves B with B's param left as A's raw thing id, and B's
        // result is memoised for later use.
        visiting_.insert(thing.id);
        // Keys in byte order; a later param with the same key replaces the value.
        std::map<std::string, nlohmann::json> params;
        for (const auto& param : thing.params) {
            std::string key = param.param_type_id ? json::uuid_to_string(*param.param_type_id) : "none";
            params[std::move(key)] = translated_value(thing.id, param.value);
        }
        visiting_.erase(thing.id);

        json::Writer writer(json::Layout::compact());
        writer.begin_object();
        writer.key("nymea_server_uuid");
        writer.string(json::uuid_to_string(server_uuid_));
        writer.key("thing_class_id");
        writer.string(json::uuid_to_string(thing.thing_class_id));
        writer.key("params");
        writer.begin_object();
        for (const auto& [key, value] : params) {
            writer.key(key);
            writer.value(value);
        }
        writer.end_object();
        writer.end_object();
        // The byte-ordered map makes the text, and so the UUID, independent of the order in which
        // nymea lists the params.
        return writer.finish().value();
    }

    // A param that names another fetched thing (not this one, not one on the current chain)
    // names it by that thing's identifier.
    nlohmann::json translated_value(const json::Uuid& self, const nlohmann::json& value) {
        if (!value.is_string()) {
            return value;
        }
        auto named = json::parse_uuid(value.get_ref<const std::string&>());
        // Self-references and ids already on the chain are kept raw, which stops the recursion
        // from looping.
        if (!named || *named == self || !index_.contains(*named) || visiting_.contains(*named)) {
            return value;
        }
        return json::uuid_to_string(resolve(*named));
    }

    // The server id and the classes are held by reference, so both must outlive the Resolver.
    // names_ may be null, in which case names are hashed directly.
    const json::Uuid& server_uuid_;
    const ThingClassMap& classes_;
    AssetNameCache* names_;
    std::unordered_map<json::Uuid, const Thing*, UuidHash> index_;
    AssetIdentifierMap memo_;
    // The identity names of the things that show an identity, each named once for the whole refresh.
    AssetIdentifierMap identity_identifiers_;
    // The chain of thing ids whose fallback name is being built right now, which guards against
    // cycles.
    std::unordered_set<json::Uuid, UuidHash> visiting_;
    // Things that lost a shared identity and must use their fallback name.
    std::unordered_set<json::Uuid, UuidHash> no_identity_;
};

}  // namespace

json::Uuid oid_name_uuid(std::string_view name) {
    boost::uuids::name_generator_sha1 generate(boost::uuids::ns::oid());
    return generate(name.data(), name.size());
}

json::Uuid AssetNameCache::name_uuid(std::string name) {
    if (auto found = current_.find(name); found != current_.end()) {
        return found->second;
    }
    // extract moves the node out of last_ without copying the text, so each remembered name moves
    // over once.
    if (auto known = last_.extract(name)) {
        return current_.insert(std::move(known)).position->second;
    }
    const json::Uuid id = oid_name_uuid(name);
    current_.emplace(std::move(name), id);
    return id;
}

void AssetNameCache::end_refresh() {
    // current_ becomes the lookup for the next refresh, and names unused in this refresh are
    // dropped. The clear is needed because a moved-from map is valid but has unspecified contents.
    last_ = std::move(current_);
    current_.clear();
}

std::string identity_name(const json::Uuid& thing_class_id, std::string_view identity) {
    json::Writer writer(json::Layout::compact());
    writer.begin_object();
    writer.key("thing_class_id");
    writer.string(json::uuid_to_string(thing_class_id));
    writer.key("identity");
    writer.string(identity);
    writer.end_object();
    return writer.finish().value();
}

json::Uuid make_asset_identifier(const json::Uuid& thing_class_id, std::string_view identity) {
    // This gives the same identifier the Resolver assigns to an identity-named thing that keeps
    // its identity.
    return oid_name_uuid(identity_name(thing_class_id, identity));
}

AssetIdentifierMap compute_asset_identifiers(const std::vector<Thing>& things, const json::Uuid& server_uuid,
                                             const ThingClassMap& classes, AssetNameCache* names) {
    return Resolver(things, server_uuid, classes, names).run(things);
}

json::Uuid translate_thing_id(const json::Uuid& thing_id, const AssetIdentifierMap& identifiers) {
    auto found = identifiers.find(thing_id);
    return found == identifiers.end() ? thing_id : found->second;
}

}  // namespace vandrel::nymea
