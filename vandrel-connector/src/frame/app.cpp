/*
 * Runs the daemon process from start to exit. Logging is installed first so that every later step
 * can log. Then the command line is parsed, and only when it asks for a run are the root token,
 * the signal listener and the daemon loop set up. `daemon_loop_options` binds the loop's
 * initialize and run steps to the real enrollment calls and run tasks, and every call of the loop
 * shares one `InitOptions`.
 */
#include "frame/app.hpp"

#include "async/cancellation.hpp"
#include "daemon.hpp"
#include "daemon_log_targets.hpp"
#include "frame/daemon_tasks.hpp"
#include "frame/signal_listener.hpp"
#include "init.hpp"
#include "log/log.hpp"
#include "log/pipeline.hpp"
#include "run_loop.hpp"
#include "settings/cli.hpp"
#include "settings/text.hpp"

#include <boost/asio/this_coro.hpp>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <utility>

namespace vandrel::daemon {

namespace {

std::string program_file_name(const std::vector<std::string>& args) {
    if (args.empty()) {
        return {};
    }
    const auto slash = args.front().rfind('/');
    // The last path component of the program path: "/a/b/c" gives "c", and no arguments give an
    // empty identifier.
    return slash == std::string::npos ? args.front() : args.front().substr(slash + 1);
}

void install_process_logging(const AppOptions& options) {
    log::LoggingOptions logging;
    logging.filter = options.log_filter;
    logging.no_color = options.no_color;
    logging.journal_socket = options.journal_socket;
    logging.syslog_identifier = program_file_name(options.args);
    // Logging can be installed only once per process; a second install is reported on stderr and
    // aborts the process.
    if (!log::install_logging(logging)) {
        std::fputs("logging was set up twice\n", stderr);
        std::abort();
    }
}

// The daemon's own seams, bound to the real subsystems.
DaemonLoopOptions daemon_loop_options(const CliArgs& args, const async::CancellationToken& root_token) {
    // The lambdas below keep this `InitOptions` alive, so held unsaved credentials survive from
    // one initialize call to the next. The write-back task reaches the same holder through the
    // copied `init->unsaved`.
    auto init = std::make_shared<InitOptions>();
    init->enrollment = daemon_enrollment_calls(root_token);
    auto run_tasks = daemon_run_tasks();
    run_tasks.credentials_write_back = [unsaved = init->unsaved, config_path = args.config_path,
                                        locations = init->sources.settings](RunContext& run) {
        return run_credentials_write_back(unsaved, config_path, locations, run.token);
    };
    auto tasks = std::make_shared<const RunTasks>(std::move(run_tasks));

    DaemonLoopOptions options;
    options.initialize = [init](CliArgs args) { return initialize(std::move(args), *init); };
    options.run_event_loop = [tasks](Configuration config, async::CancellationToken token) {
        return run_event_loop(std::move(config), std::move(token), *tasks);
    };
    return options;
}

}  // namespace

boost::asio::awaitable<int> async_main(AppOptions options) {
    install_process_logging(options);

    std::vector<std::string_view> arg_views(options.args.begin(), options.args.end());
    auto parsed = parse_cli(arg_views);
    // Help, version and usage errors end here with the parser's text and status, before any token
    // or signal listener exists.
    if (auto* exit = std::get_if<CliExit>(&parsed)) {
        auto* stream = exit->to_stderr ? stderr : stdout;
        std::fwrite(exit->text.data(), 1, exit->text.size(), stream);
        std::fflush(stream);
        co_return exit->status;
    }
    auto args = std::get<CliArgs>(std::move(parsed));

    async::CancellationToken root_token;
    log::info(kAppTarget, "Init finished, starting the vandrel-connector daemon...");

    // The listener is started only when blocking the signals succeeded, because a signalfd reads
    // only blocked signals.
    if (options.signal_block_error) {
        log::error(kAppTarget, "Failed to register signal handlers: {}",
                   describe_error(options.signal_block_error));
    } else {
        const auto executor = co_await boost::asio::this_coro::executor;
        start_signal_listener(executor, root_token);
        log::info(kAppTarget, "Signal handlers registered for SIGTERM and SIGINT");
    }

    auto loop_options = daemon_loop_options(args, root_token);
    co_await run_daemon_loop(std::move(args), root_token, std::move(loop_options));
    log::info(kAppTarget, "Shutdown finished!");
    co_return 0;
}

}  // namespace vandrel::daemon
