/*
 * Compiles the one copy of the StateType and GetStateTypes readers and writer, and reads a reply's
 * state-type list.
 */
#include "nymea/state_type.hpp"

#include "json/tree_codec.hpp"

#include <utility>

namespace vandrel::nymea {

json::Result<std::vector<StateType>> deserialize_state_type_list(nlohmann::json value) {
    return json::from_value<std::vector<StateType>>(std::move(value));
}

}  // namespace vandrel::nymea

VANDREL_JSON_RECORD_IO(, vandrel::nymea::StateType);
VANDREL_JSON_RECORD_IO(, vandrel::nymea::GetStateTypes);
