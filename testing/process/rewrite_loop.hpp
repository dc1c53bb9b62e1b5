#pragma once

// The program side of the kill loop (kill_loop.hpp): a small program that rewrites a file
// again and again, telling the test on standard output when it starts and after each
// completed rewrite, so that the test can time its kills and knows which file to expect.

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

namespace vandrel::testing {

inline constexpr char kRewriteLoopStarted = 'r';
inline constexpr char kRewriteDone = '.';

// Calls `rewrite` until it fails (returns an error text) or the process is killed; returns the
// exit status for main.
inline int run_rewrite_loop(const std::function<std::string()>& rewrite) {
    auto signal = [](char c) { return ::write(STDOUT_FILENO, &c, 1) == 1; };
    if (!signal(kRewriteLoopStarted)) {
        return 1;
    }
    for (;;) {
        if (auto error = rewrite(); !error.empty()) {
            std::fprintf(stderr, "rewrite failed: %s\n", error.c_str());
            return 1;
        }
        if (!signal(kRewriteDone)) {
            return 1;
        }
    }
}

}  // namespace vandrel::testing
