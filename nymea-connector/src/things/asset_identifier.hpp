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

// The names of one refresh and their identifiers, for the next: a refresh of unchanged things
// names them with the same texts, and looking a text up costs far less than its SHA-1. Only the
// names the last refresh used are kept.
class AssetNameCache {
  public:
    json::Uuid name_uuid(std::string name);
    // Forgets the names of the refresh before the one that just ended.
    void end_refresh();
    // How many names the last refresh left.
    std::size_t size() const { return last_.size(); }

  private:
    std::unordered_map<std::string, json::Uuid> last_;
    std::unordered_map<std::string, json::Uuid> current_;
};

// {"thing_class_id":C,"identity":I}
std::string identity_name(const json::Uuid& thing_class_id, std::string_view identity);
json::Uuid make_asset_identifier(const json::Uuid& thing_class_id, std::string_view identity);

// An entry for every fetched thing. Things that would share an identifier keep it only for the
// first in thing-id order; the others fall back to their param-based identifier and, should
// that collide too, to their thing id, with a warning naming them.
// With a cache, the names it remembers are not hashed again.
AssetIdentifierMap compute_asset_identifiers(const std::vector<Thing>& things, const json::Uuid& server_uuid,
                                             const ThingClassMap& classes, AssetNameCache* names = nullptr);

// The identifier of the map, else the id itself.
json::Uuid translate_thing_id(const json::Uuid& thing_id, const AssetIdentifierMap& identifiers);

}  // namespace vandrel::nymea
