#pragma once

#include <cstddef>

namespace vandrel::testing {

// Calls of the global operator new so far, in this process. Linking this file replaces the
// global operator new with one that counts.
std::size_t allocation_count();

}  // namespace vandrel::testing
