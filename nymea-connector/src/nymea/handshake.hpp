#pragma once

// The records of the connection handshake with nymead: the reply of "JSONRPC.Hello" and the
// reply of "JSONRPC.SetNotificationStatus".

#include "json/codec.hpp"
#include "json/uuid.hpp"
#include "nymea/enums.hpp"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <vector>

namespace vandrel::nymea {

struct Experience {
    std::string name;
    std::string version;
};

struct CacheHash {
    std::string hash;
    std::string method;
};

// Of a Hello the daemon keeps only the server UUID and logs the two "required" flags; the
// other keys are still read so that a malformed greeting is refused as a whole.
struct Hello {
    bool authentication_required = false;
    bool initial_setup_required = false;
    std::string language;
    std::string locale;
    std::string name;
    std::optional<bool> authenticated;
    std::optional<std::vector<CacheHash>> cache_hashes;
    std::optional<std::vector<Experience>> experiences;
    std::optional<std::vector<PermissionScope>> permission_scopes;
    std::optional<std::string> username;
    std::string protocol_version;
    bool push_button_auth_available = false;
    std::string server;
    json::Uuid uuid{};
    std::string version;
};

struct SetNotificationStatus {
    bool enabled = false;
    std::vector<std::string> namespaces;
};

// The optional lists of a Hello: the JSON null gives none, any other non-array is refused.
json::Result<std::optional<std::vector<Experience>>> deserialize_experience_list(nlohmann::json value);
json::Result<std::optional<std::vector<CacheHash>>> deserialize_cache_hash_list(nlohmann::json value);
json::Result<std::optional<std::vector<PermissionScope>>> deserialize_permission_scope_list(
    nlohmann::json value);
// A required list: the JSON null is refused like any other non-array.
json::Result<std::vector<std::string>> deserialize_string_list(nlohmann::json value);

// ["Hems", "Integrations"]: the texts in their quoted debug form.
std::string debug_string_list(const std::vector<std::string>& texts);

}  // namespace vandrel::nymea

namespace vandrel::json {

template <>
struct RecordDesc<nymea::Experience> {
    using T = nymea::Experience;
    static constexpr std::string_view name = "Experience";
    static constexpr auto fields = std::make_tuple(field("name", &T::name), field("version", &T::version));
};

template <>
struct RecordDesc<nymea::CacheHash> {
    using T = nymea::CacheHash;
    static constexpr std::string_view name = "CacheHash";
    static constexpr auto fields = std::make_tuple(field("hash", &T::hash), field("method", &T::method));
};

template <>
struct RecordDesc<nymea::Hello> {
    using T = nymea::Hello;
    static constexpr std::string_view name = "Hello";
    // nymead writes "protocol version" with a blank; the camel-case spelling is another key.
    static constexpr auto fields = std::make_tuple(
        field("authenticationRequired", &T::authentication_required),
        field("initialSetupRequired", &T::initial_setup_required), field("language", &T::language),
        field("locale", &T::locale), field("name", &T::name), field("authenticated", &T::authenticated),
        field("cacheHashes", &T::cache_hashes), field("experiences", &T::experiences),
        field("permissionScopes", &T::permission_scopes), field("username", &T::username),
        field("protocol version", &T::protocol_version),
        field("pushButtonAuthAvailable", &T::push_button_auth_available), field("server", &T::server),
        field("uuid", &T::uuid), field("version", &T::version));
};

template <>
struct RecordDesc<nymea::SetNotificationStatus> {
    using T = nymea::SetNotificationStatus;
    static constexpr std::string_view name = "SetNotificationStatus";
    static constexpr auto fields =
        std::make_tuple(field("enabled", &T::enabled), field("namespaces", &T::namespaces));
};

}  // namespace vandrel::json

// Each record's readers and writer are compiled once, in handshake.cpp.
VANDREL_JSON_RECORD_IO(extern, vandrel::nymea::Experience);
VANDREL_JSON_RECORD_IO(extern, vandrel::nymea::CacheHash);
VANDREL_JSON_RECORD_IO(extern, vandrel::nymea::Hello);
VANDREL_JSON_RECORD_IO(extern, vandrel::nymea::SetNotificationStatus);
