#include "cli.hpp"
#include "log/log.hpp"
#include "log/pipeline.hpp"
#include "text.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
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

std::string program_file_name(int argc, char** argv) {
    if (argc < 1 || argv[0] == nullptr) {
        return {};
    }
    std::string path = argv[0];
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

int main(int argc, char** argv) {
    reopen_closed_standard_descriptors();
    // A write to a closed socket or pipe must fail with an error, not end the process.
    std::signal(SIGPIPE, SIG_IGN);

    vandrel::log::LoggingOptions logging;
    logging.filter = environment_text(kLogFilterVariable);
    logging.no_color = environment_text("NO_COLOR");
    logging.syslog_identifier = program_file_name(argc, argv);
    if (!vandrel::log::install_logging(logging)) {
        std::fputs("logging was set up twice\n", stderr);
        std::abort();
    }

    auto args = vandrel::daemon::parse_cli_or_exit(argc, argv);
    (void)args;

    // The daemon loop (root token, signal listener, run_daemon_loop) is started here with
    // `args` once it exists; until then the process ends after reading its command line.
    return 0;
}
