#pragma once

// The log target of the claiming service, in one place: a filter such as VANDRELCONNECTOR_LOG names it, so
// the text is written once.

#include <string_view>

namespace vandrel::dbus {

inline constexpr std::string_view kDbusTarget = "dbus_connector";

}  // namespace vandrel::dbus
