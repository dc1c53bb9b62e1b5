#pragma once

// nymea numbers and values as the cloud's quantities: every dimensioned quantity in the
// canonical unit of its kind. A value that cannot be converted gives no quantity; the caller
// leaves its field empty or drops the item.

#include "model/quantity.hpp"
#include "nymea/enums.hpp"

#include <nlohmann/json.hpp>

#include <optional>

namespace vandrel::nymea {

// Scales the number from the nymea unit into the canonical unit of its dimension.
std::optional<common::Quantity> convert_unit_to_quantity(Unit unit, double value);

// Picks the conversion by the declared value type; `Double` goes through the unit.
std::optional<common::Quantity> convert_variant_to_quantity(const nlohmann::json& value,
                                                            std::optional<Unit> unit, ParamValueType type);

// The value as compact JSON text: strings quoted and escaped, floats in their shortest form.
std::string compact_json_text(const nlohmann::json& value);

}  // namespace vandrel::nymea
