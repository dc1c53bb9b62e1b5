/*
 * Writes the start marker, then alternates a rewrite and a done marker until failure. ::write
 * sends each single byte straight to the pipe, so no marker sits in a buffer that a SIGKILL would
 * discard.
 */
#include "rewrite_loop.hpp"

#include <unistd.h>

#include <cstdio>

namespace vandrel::testing {

int run_rewrite_loop(const std::function<std::string()>& rewrite) {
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
