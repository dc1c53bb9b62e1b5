#pragma once

// Kills a program that rewrites a file (see rewrite_loop.hpp) with SIGKILL at random moments,
// again and again, and lets the test check the file after each kill: a file written by
// replacing it in one step must always be the old or the new one, never a torn or empty one.
//
// The kills spread over a whole rewrite: a first run measures how long one rewrite takes on
// this machine (and load), and the delays are drawn from a span a few rewrites long, so that
// kills land before, inside and between the steps of a write whether the disk syncs in
// microseconds or milliseconds.

#include "child_process.hpp"
#include "rewrite_loop.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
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

namespace detail {

// Runs the program until `kill_now` says so, then kills it and counts its completed rewrites.
inline std::optional<std::size_t> run_and_kill(const KillLoopOptions& options,
                                               const std::function<bool(std::size_t)>& kill_now) {
    ChildProcess child(ProcessOptions(options.command));
    std::string output;
    auto deadline = std::chrono::steady_clock::now() + options.start_timeout;
    while (output.find(kRewriteLoopStarted) == std::string::npos) {
        auto now = std::chrono::steady_clock::now();
        auto chunk = now < deadline ? child.read_some(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          deadline - now + std::chrono::milliseconds(1)))
                                    : std::string();
        if (chunk.empty()) {
            child.kill(SIGKILL);
            ADD_FAILURE() << "the program did not start its rewrite loop: " << output << child.read_all();
            return std::nullopt;
        }
        output += chunk;
    }
    std::size_t seen = 0;
    while (!kill_now(seen)) {
        auto chunk = child.read_some(std::chrono::milliseconds(options.start_timeout));
        if (chunk.empty()) {
            break;
        }
        output += chunk;
        seen = static_cast<std::size_t>(std::count(output.begin(), output.end(), kRewriteDone));
    }
    child.kill(SIGKILL);
    int status = child.wait();
    output += child.read_all();
    if (status != 128 + SIGKILL) {
        ADD_FAILURE() << "the program ended by itself (status " << status << "): " << output;
        return std::nullopt;
    }
    auto start = output.find(kRewriteLoopStarted);
    auto loop_output = output.substr(start + 1);
    if (loop_output.find_first_not_of(kRewriteDone) != std::string::npos) {
        ADD_FAILURE() << "the program reported something else than rewrites: " << output;
        return std::nullopt;
    }
    return loop_output.size();
}

}  // namespace detail

// Kills the program `options.iterations` times (the first run also measures a rewrite) and
// calls `check` after each kill, before the next start. Stops at the first failure.
inline KillLoopSummary run_kill_loop(const KillLoopOptions& options,
                                     const std::function<void(const KillOutcome&)>& check) {
    SCOPED_TRACE(::testing::Message() << "kill loop seed " << options.seed);
    KillLoopSummary summary;
    std::mt19937 random(options.seed);

    // Calibration: let a few rewrites complete, and time them.
    constexpr std::size_t kCalibrationRewrites = 5;
    std::chrono::steady_clock::time_point first;
    auto measured = detail::run_and_kill(options, [&](std::size_t rewrites) {
        if (rewrites == 0) {
            first = std::chrono::steady_clock::now();
        }
        return rewrites > kCalibrationRewrites;
    });
    if (!measured) {
        return summary;
    }
    auto per_rewrite =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - first) /
        static_cast<int>(kCalibrationRewrites);
    summary.max_delay = std::max(options.max_delay, 3 * per_rewrite);
    summary.kills = 1;
    summary.rewrites = *measured;
    check(KillOutcome{0, *measured});

    std::uniform_int_distribution<std::int64_t> delay(options.min_delay.count(), summary.max_delay.count());
    for (int i = 1; i < options.iterations && !::testing::Test::HasFailure(); ++i) {
        auto wait = std::chrono::microseconds(delay(random));
        auto rewrites = detail::run_and_kill(options, [&](std::size_t) {
            std::this_thread::sleep_for(wait);
            return true;
        });
        if (!rewrites) {
            return summary;
        }
        ++summary.kills;
        summary.rewrites += *rewrites;
        check(KillOutcome{i, *rewrites});
    }
    return summary;
}

}  // namespace vandrel::testing
