#pragma once

// Kills a program that rewrites a file (see rewrite_loop.hpp) with SIGKILL at random moments,
// again and again, and lets the test check the file after each kill: a file written by
// replacing it in one step must always be the old or the new one, never a torn or empty one.
//
// The kills spread over a whole rewrite: a first run measures how long one rewrite takes on
// this machine (and load), and the delays are drawn from a span a few rewrites long, so that
// kills land before, inside and between the steps of a write whether the disk syncs in
// microseconds or milliseconds.

#include <chrono>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace vandrel::testing {

struct KillLoopOptions {
    std::vector<std::string> command;
    int iterations = 100;
    std::chrono::microseconds min_delay{100};
    // Raised to three rewrites when one rewrite takes longer.
    std::chrono::microseconds max_delay{4000};
    std::uint32_t seed = std::random_device{}();
    // How long the program may take to start; generous for loaded machines and sanitizers.
    std::chrono::milliseconds start_timeout{30000};
};

struct KillOutcome {
    int iteration = 0;
    // The rewrites the program reported complete before it died. One more may have completed
    // without its report, so the file is the one after `rewrites` or after `rewrites + 1`.
    std::size_t rewrites = 0;
};

struct KillLoopSummary {
    int kills = 0;
    std::size_t rewrites = 0;
    std::chrono::microseconds max_delay{0};
};

// Kills the program `options.iterations` times (the first run also measures a rewrite) and
// calls `check` after each kill, before the next start. Stops at the first failure.
KillLoopSummary run_kill_loop(const KillLoopOptions& options,
                              const std::function<void(const KillOutcome&)>& check);

}  // namespace vandrel::testing
