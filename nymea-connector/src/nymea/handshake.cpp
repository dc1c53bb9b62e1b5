/*
 * Reads the optional lists of a Hello reply and the namespace list of a notification status by
 * handing each JSON value, moved, to the generic tree reader with the wanted target type. It also
 * renders a string list for logs. The record lines at the end emit the readers and writer that the
 * header's extern lines declare.
 */
#include "nymea/handshake.hpp"

#include "json/error.hpp"
#include "json/tree_codec.hpp"

namespace vandrel::nymea {

json::Result<std::optional<std::vector<Experience>>> deserialize_experience_list(nlohmann::json value) {
    return json::from_value<std::optional<std::vector<Experience>>>(std::move(value));
}

json::Result<std::optional<std::vector<CacheHash>>> deserialize_cache_hash_list(nlohmann::json value) {
    return json::from_value<std::optional<std::vector<CacheHash>>>(std::move(value));
}

json::Result<std::optional<std::vector<PermissionScope>>> deserialize_permission_scope_list(
    nlohmann::json value) {
    return json::from_value<std::optional<std::vector<PermissionScope>>>(std::move(value));
}

json::Result<std::vector<std::string>> deserialize_string_list(nlohmann::json value) {
    return json::from_value<std::vector<std::string>>(std::move(value));
}

// Empty input gives "[]". The separator goes in only before the second and later texts, so two
// texts become "[", the first quoted, ", ", the second quoted, then "]", with no trailing comma.
std::string debug_string_list(const std::vector<std::string>& texts) {
    std::string out = "[";
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i > 0)
            out += ", ";
        out += json::debug_quoted(texts[i]);
    }
    out += "]";
    return out;
}

}  // namespace vandrel::nymea

VANDREL_JSON_RECORD_IO(, vandrel::nymea::Experience);
VANDREL_JSON_RECORD_IO(, vandrel::nymea::CacheHash);
VANDREL_JSON_RECORD_IO(, vandrel::nymea::Hello);
VANDREL_JSON_RECORD_IO(, vandrel::nymea::SetNotificationStatus);
