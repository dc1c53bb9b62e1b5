#pragma once

// The daemon's things refresher: the things store of one run, made from its snapshot file and
// refreshed against nymead.

#include "periodic_data.hpp"

#include <memory>

namespace vandrel::daemon {

std::unique_ptr<ThingsRefresher> make_things_refresher();

}  // namespace vandrel::daemon
