#include "signal_listener.hpp"

#include "log/log.hpp"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>

namespace vandrel::daemon {

namespace {

constexpr std::string_view kTarget = "vandrel_connector";

sigset_t termination_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

void signal_listener(async::CancellationToken token) {
    const sigset_t set = termination_signals();
    for (;;) {
        int signal_number = 0;
        const int rc = ::sigwait(&set, &signal_number);
        if (rc == EINTR) {
            continue;
        }
        if (rc != 0) {
            log::error(kTarget, "Waiting for signals failed: {}", std::generic_category().message(rc));
            return;
        }
        if (signal_number == SIGTERM) {
            log::info(kTarget, "Received SIGTERM, initiating graceful shutdown...");
        } else if (signal_number == SIGINT) {
            log::info(kTarget, "Received SIGINT, initiating graceful shutdown...");
        } else {
            continue;
        }
        token.cancel();
        return;
    }
}

}  // namespace

std::error_code block_termination_signals() {
    const sigset_t set = termination_signals();
    const int rc = ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return {rc, std::generic_category()};
}

void start_signal_listener(async::CancellationToken token) {
    try {
        std::thread(signal_listener, std::move(token)).detach();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Failed to start the signal listener thread: %s\n", e.what());
        std::abort();
    }
}

}  // namespace vandrel::daemon
