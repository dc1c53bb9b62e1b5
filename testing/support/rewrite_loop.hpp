#pragma once

// The program side of the kill loop (kill_loop.hpp): a small program that rewrites a file
// again and again, telling the test on standard output when it starts and after each
// completed rewrite, so that the test can time its kills and knows which file to expect.

#include <functional>
#include <string>

namespace vandrel::testing {

inline constexpr char kRewriteLoopStarted = 'r';
inline constexpr char kRewriteDone = '.';

// Calls `rewrite` until it fails (returns an error text) or the process is killed; returns the
// exit status for main.
int run_rewrite_loop(const std::function<std::string()>& rewrite);

}  // namespace vandrel::testing
