/*
 * Drives the kill loop. run_and_kill starts the rewrite program and waits for its start marker. It
 * reads progress markers until a predicate says to kill, sends SIGKILL, and checks that the
 * program died from the signal and printed only rewrite markers. run_kill_loop calls it once to
 * time rewrites and widens the delay range from that timing. It then repeats with random sleeps
 * and passes each count to the test's check. Failures are reported through gtest's non-fatal
 * ADD_FAILURE, and an empty optional ends the loop.
 */
#include "kill_loop.hpp"

#include "child_process.hpp"
#include "rewrite_loop.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <optional>
#include <thread>

namespace vandrel::testing {

namespace {

// Runs the program until `kill_now` says so, then kills it and counts its completed rewrites.
std::optional<std::size_t> run_and_kill(const KillLoopOptions& options,
                                        const std::function<bool(std::size_t)>& kill_now) {
    ChildProcess child(ProcessOptions(options.command));
    std::string output;
    auto deadline = std::chrono::steady_clock::now() + options.start_timeout;
    while (output.find(kRewriteLoopStarted) == std::string::npos) {
        auto now = std::chrono::steady_clock::now();
        // duration_cast truncates to whole milliseconds, and the extra millisecond keeps a
        // remainder below one millisecond from becoming a zero wait. An empty chunk, whether the
        // deadline passed or nothing came, counts as a failed start.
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
    // kill_now is asked before every read, with the rewrites counted so far. A predicate that
    // sleeps therefore delays the kill from the moment the start marker was read.
    while (!kill_now(seen)) {
        auto chunk = child.read_some(std::chrono::milliseconds(options.start_timeout));
        if (chunk.empty()) {
            break;
        }
        output += chunk;
        // Recounted over the whole output, so a marker split across chunk boundaries cannot throw
        // the count off.
        seen = static_cast<std::size_t>(std::count(output.begin(), output.end(), kRewriteDone));
    }
    child.kill(SIGKILL);
    int status = child.wait();
    output += child.read_all();
    // Any status other than death by SIGKILL means the program exited before it was killed, for
    // example after a failed rewrite.
    if (status != 128 + SIGKILL) {
        ADD_FAILURE() << "the program ended by itself (status " << status << "): " << output;
        return std::nullopt;
    }
    auto start = output.find(kRewriteLoopStarted);
    // Everything after the start marker must be a rewrite marker, and its length is the number of
    // completed rewrites the program reported.
    auto loop_output = output.substr(start + 1);
    if (loop_output.find_first_not_of(kRewriteDone) != std::string::npos) {
        ADD_FAILURE() << "the program reported something else than rewrites: " << output;
        return std::nullopt;
    }
    return loop_output.size();
}

}  // namespace

KillLoopSummary run_kill_loop(const KillLoopOptions& options,
                              const std::function<void(const KillOutcome&)>& check) {
    SCOPED_TRACE(::testing::Message() << "kill loop seed " << options.seed);
    KillLoopSummary summary;
    std::mt19937 random(options.seed);

    // Calibration: let a few rewrites complete, and time them.
    constexpr std::size_t kCalibrationRewrites = 5;
    std::chrono::steady_clock::time_point first;
    // kill_now sees 0 on every read before the first rewrite marker, so first ends up as the time
    // of the last read that still saw none. The run is killed once more than five rewrites are
    // counted.
    auto measured = run_and_kill(options, [&](std::size_t rewrites) {
        if (rewrites == 0) {
            first = std::chrono::steady_clock::now();
        }
        return rewrites > kCalibrationRewrites;
    });
    if (!measured) {
        return summary;
    }
    // Example: 12 ms from first to after the kill gives 2400 µs per rewrite. Three of those, 7200
    // µs, exceed the default 4000 µs and become max_delay. The span includes the kill and wait, so
    // it errs long.
    auto per_rewrite =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - first) /
        static_cast<int>(kCalibrationRewrites);
    summary.max_delay = std::max(options.max_delay, 3 * per_rewrite);
    summary.kills = 1;
    summary.rewrites = *measured;
    check(KillOutcome{0, *measured});

    std::uniform_int_distribution<std::int64_t> delay(options.min_delay.count(), summary.max_delay.count());
    // The calibration run counts as iteration 0, so there are options.iterations kills in total.
    // HasFailure also stops the loop after a failure raised by check.
    for (int i = 1; i < options.iterations && !::testing::Test::HasFailure(); ++i) {
        auto wait = std::chrono::microseconds(delay(random));
        auto rewrites = run_and_kill(options, [&](std::size_t) {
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
