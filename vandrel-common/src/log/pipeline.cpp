/*
 * Builds the console and journal sinks from the options and installs them once for the process.
 */
#include "log/pipeline.hpp"

#include "log/console_sink.hpp"

#include <atomic>

namespace vandrel::log {

bool colour_enabled(const std::optional<std::string>& no_color) {
    // An absent or empty NO_COLOR keeps colour on; any other text, even "0", turns it off.
    return !no_color || no_color->empty();
}

Pipeline make_pipeline(const LoggingOptions& options) {
    Pipeline pipeline;
    pipeline.console = std::make_shared<ConsoleSink>(Filter::from_variable(options.filter),
                                                     colour_enabled(options.no_color), options.console);
    pipeline.journal = JournalSink::connect(options.journal_socket, options.syslog_identifier);
    return pipeline;
}

bool install_logging(const LoggingOptions& options) {
    static std::atomic<bool> installed{false};
    // exchange lets only the first caller through, even when two threads call at once. Later calls
    // change nothing.
    if (installed.exchange(true)) {
        return false;
    }
    auto pipeline = make_pipeline(options);
    install_sink(std::move(pipeline.console));
    if (pipeline.journal) {
        install_sink(std::move(pipeline.journal));
    }
    return true;
}

}  // namespace vandrel::log
