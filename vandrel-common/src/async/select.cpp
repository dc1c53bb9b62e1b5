#include "async/select.hpp"

namespace vandrel::async::detail {

std::size_t pick_from_thread_rng(std::size_t count) {
    // Only used between two suspensions of one task, so the task moving to another thread does no harm.
    thread_local std::minstd_rand rng{std::random_device{}()};
    return pick_from(rng, count);
}

}  // namespace vandrel::async::detail
