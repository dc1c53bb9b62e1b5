#pragma once

#include <malloc.h>

namespace vandrel::util {

// glibc keeps the pages it freed between blocks still in use, and gives back only what is free at the top of
// the heap: after a burst of allocations (a refresh, a large message) most of it would stay resident until
// the next burst reused it. This gives every wholly free page back to the system.
inline void give_back_freed_heap() {
    ::malloc_trim(0);
}

}  // namespace vandrel::util
