/*
 * Stops before joining so a hung task cannot block join, then throws once the threads are gone.
 */
#include "run_in_pool.hpp"

#include <stdexcept>

namespace vandrel::testing {

void stop_pool(boost::asio::thread_pool& pool, bool ended) {
    pool.stop();
    pool.join();
    if (!ended) {
        throw std::runtime_error("task did not end");
    }
}

}  // namespace vandrel::testing
