#pragma once

#include <cstddef>

namespace vandrel::testing {

// Calls of the global operator new so far, in this process. Linking this file replaces the
// global operator new with one that counts.
std::size_t allocation_count();

// Heap bytes held through the global operator new, counted as malloc lays them out (each block with
// its header and rounding), now and at the most since the last reset_peak_bytes().
std::size_t live_bytes();
std::size_t peak_bytes();
void reset_peak_bytes();

}  // namespace vandrel::testing
