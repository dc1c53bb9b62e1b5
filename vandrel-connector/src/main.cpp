#include "frame/app.hpp"
#include "frame/signal_listener.hpp"
#include "settings/text.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>

namespace {

constexpr const char* kLogFilterVariable = "VANDRELCONNECTOR_LOG";

// Runs before anything can open a descriptor: a daemon started with 0, 1 or 2 closed would
// otherwise hand them to the first socket or file it opens, and log lines would land there.
void reopen_closed_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) < 0) {
            int null_fd = ::open("/dev/null", O_RDWR);
            if (null_fd >= 0 && null_fd != fd) {
                ::dup2(null_fd, fd);
                ::close(null_fd);
            }
        }
    }
}

// Absent when unset or not UTF-8, which both count as "not set".
std::optional<std::string> environment_text(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || !vandrel::daemon::is_utf8(value)) {
        return std::nullopt;
    }
    return std::string(value);
}

}  // namespace

int main(int argc, char** argv) {
    reopen_closed_standard_descriptors();
    // A write to a closed socket or pipe must fail with an error, not end the process.
    std::signal(SIGPIPE, SIG_IGN);

    vandrel::daemon::AppOptions options;
    options.args.assign(argv, argv + argc);
    options.log_filter = environment_text(kLogFilterVariable);
    options.no_color = environment_text("NO_COLOR");
    // Before the runtime's threads exist, so that they all inherit the mask and only the signal listener's
    // signalfd takes the two signals.
    options.signal_block_error = vandrel::daemon::block_termination_signals();

    // glibc gives each thread that meets contention an arena of its own, up to eight per core, and keeps
    // what it touched. The daemon allocates little and seldom at once: one arena serves every thread, and
    // what one thread frees another reuses.
    ::mallopt(M_ARENA_MAX, 1);

    std::optional<boost::asio::thread_pool> runtime;
    try {
        // Not one per core, as the pool's default would: see kRuntimeThreads. This thread is one of them.
        runtime.emplace(vandrel::daemon::kRuntimeThreads - 1);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
        return 1;
    }
    int exit_status = 1;
    std::exception_ptr failure;
    auto finished = [&runtime, &exit_status, &failure](std::exception_ptr e, int status) {
        failure = std::move(e);
        exit_status = status;
        // Tasks still running (a fetch that has not reached its deadline) are dropped with the runtime.
        runtime->stop();
    };
    boost::asio::co_spawn(*runtime, vandrel::daemon::async_main(std::move(options)), std::move(finished));
    runtime->attach();
    runtime->join();
    if (failure) {
        std::rethrow_exception(failure);
    }
    return exit_status;
}
