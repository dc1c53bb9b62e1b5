#pragma once

#include "temp_directory.hpp"

namespace vandrel::daemon::testing {

using vandrel::testing::read_file;
using vandrel::testing::TempDir;

}  // namespace vandrel::daemon::testing
