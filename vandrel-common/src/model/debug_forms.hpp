#pragma once

// Debug forms of the model's value types, so records that hold them print through the
// table-driven debug machinery like any other field.

#include "json/debug.hpp"
#include "model/datetime.hpp"
#include "model/quantity.hpp"

namespace vandrel::json {

template <>
struct Debug<common::DateTime> {
    static void append(std::string& out, const common::DateTime& t) { common::append_rfc3339(out, t); }
};

template <>
struct Debug<common::Quantity> {
    static void append(std::string& out, const common::Quantity& q) { out += common::quantity_debug(q); }
};

}  // namespace vandrel::json
