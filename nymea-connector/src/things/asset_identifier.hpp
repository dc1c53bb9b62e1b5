#pragma once

// Asset identifiers: name-based UUIDs (version 5, SHA-1, OID namespace) over a compact JSON
// text, so that the same thing gets the same identifier on every device and after every
// restart. A thing that shows an identity (serial number, MAC address) is named by its class
// and that identity; any other by the server, its class and its params, where a param naming
// another fetched thing names it by that thing's identifier.

#include "json/uuid.hpp"
#include "nymea/thing.hpp"
#include "nymea/thing_class.hpp"

#include <boost/container_hash/hash.hpp>
#include <boost/uuid/uuid_hash.hpp>

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vandrel::nymea {

using UuidHash = boost::hash<json::Uuid>;
// thing class id -> class, as fetched for one refresh
using ThingClassMap = std::unordered_map<json::Uuid, ThingClass, UuidHash>;
// thing id -> asset identifier; a thing id without an entry stands for itself
using AssetIdentifierMap = std::unordered_map<json::Uuid, json::Uuid, UuidHash>;

// The version-5 UUID of the text's UTF-8 bytes in the OID namespace.
json::Uuid oid_name_uuid(std::string_view name);

// {"thing_class_id":C,"identity":I}
std::string identity_name(const json::Uuid& thing_class_id, std::string_view identity);
json::Uuid make_asset_identifier(const json::Uuid& thing_class_id, std::string_view identity);

// An entry for every fetched thing. Things that would share an identifier keep it only for the
// first in thing-id order; the others fall back to their param-based identifier and, should
// that collide too, to their thing id, with a warning naming them.
AssetIdentifierMap compute_asset_identifiers(const std::vector<Thing>& things, const json::Uuid& server_uuid,
                                             const ThingClassMap& classes);

// The identifier of the map, else the id itself.
json::Uuid translate_thing_id(const json::Uuid& thing_id, const AssetIdentifierMap& identifiers);

}  // namespace vandrel::nymea
