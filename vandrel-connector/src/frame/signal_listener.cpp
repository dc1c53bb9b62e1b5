/*
 * Delivers the first SIGTERM or SIGINT as a cancellation of the root token.
 * `block_termination_signals` masks both signals before any threads start. `start_signal_listener`
 * then opens a non-blocking signalfd for the same set and spawns a detached coroutine. That
 * coroutine waits until the descriptor is readable, reads one record, cancels the token and ends.
 */
#include "frame/signal_listener.hpp"

#include "daemon_log_targets.hpp"
#include "log/log.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace vandrel::daemon {

namespace {

sigset_t termination_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

boost::asio::awaitable<void> signal_listener(std::shared_ptr<boost::asio::posix::stream_descriptor> signals,
                                             async::CancellationToken token) {
    for (;;) {
        auto [waited] = co_await signals->async_wait(boost::asio::posix::stream_descriptor::wait_read,
                                                     boost::asio::as_tuple(boost::asio::use_awaitable));
        if (waited) {
            log::error(kAppTarget, "Waiting for signals failed: {}", waited.message());
            co_return;
        }
        signalfd_siginfo info{};
        const auto count = ::read(signals->native_handle(), &info, sizeof info);
        // Readiness can be spurious on the non-blocking descriptor, so EAGAIN or EINTR just waits
        // again.
        if (count < 0 && (errno == EAGAIN || errno == EINTR)) {
            continue;
        }
        // Anything but one whole record ends the listener, and no signal cancels the token after
        // that.
        if (count != static_cast<ssize_t>(sizeof info)) {
            log::error(kAppTarget, "Waiting for signals failed: {}", std::generic_category().message(errno));
            co_return;
        }
        if (info.ssi_signo == SIGTERM) {
            log::info(kAppTarget, "Received SIGTERM, initiating graceful shutdown...");
        } else if (info.ssi_signo == SIGINT) {
            log::info(kAppTarget, "Received SIGINT, initiating graceful shutdown...");
        } else {
            continue;
        }
        token.cancel();
        // Returning drops the only reference to the descriptor, which closes the signalfd.
        co_return;
    }
}

}  // namespace

std::error_code block_termination_signals() {
    const sigset_t set = termination_signals();
    // `pthread_sigmask` returns the error number itself rather than setting errno, so 0 becomes an
    // empty error code.
    const int rc = ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return {rc, std::generic_category()};
}

void start_signal_listener(const boost::asio::any_io_executor& executor, async::CancellationToken token) {
    const sigset_t set = termination_signals();
    // `SFD_NONBLOCK` keeps the read from blocking a runtime thread; if the descriptor cannot be
    // created, the process aborts.
    const int fd = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "Failed to start the signal listener: %s\n", std::strerror(errno));
        std::abort();
    }
    auto signals = std::make_shared<boost::asio::posix::stream_descriptor>(executor, fd);
    auto listener = signal_listener(std::move(signals), std::move(token));
    boost::asio::co_spawn(executor, std::move(listener), boost::asio::detached);
}

}  // namespace vandrel::daemon
