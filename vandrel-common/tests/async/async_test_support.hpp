#pragma once

// What the async layer's tests add to the shared test support: running an io_context dry, and a scripted
// random source for `select`.

#include "eventually.hpp"
#include "run_in_pool.hpp"

#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace vandrel::async::test_support {

using vandrel::testing::run_in_pool;
using vandrel::testing::yield_now;

// Runs every handler of `io` that is ready, including those they make ready, and returns once none is left.
// Restarts the context first: a context that ran out of work stops, and a plain `poll` would then do nothing.
inline void drain(boost::asio::io_context& io) {
    io.restart();
    io.poll();
}

// A generator that yields a fixed script of outputs in turn, so a test knows which source `select` polls
// first.
class ScriptedRng {
  public:
    using result_type = std::uint32_t;

    explicit ScriptedRng(std::vector<result_type> script) : script_(std::move(script)) {}

    static constexpr result_type min() { return 0; }
    static constexpr result_type max() { return std::numeric_limits<result_type>::max(); }
    result_type operator()() { return script_[next_++ % script_.size()]; }

  private:
    std::vector<result_type> script_;
    std::size_t next_ = 0;
};

}  // namespace vandrel::async::test_support
