#pragma once

// The process-wide logging set-up made once at start: the console (filtered by the
// log-filter variable) and, when its socket takes a datagram, the journal (unfiltered).

#include "log/journal_sink.hpp"
#include "log/sink.hpp"

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

namespace vandrel::log {

struct LoggingOptions {
    // Values of the environment variables, absent when unset or not valid UTF-8.
    std::optional<std::string> filter;
    std::optional<std::string> no_color;
    std::string journal_socket = JournalSink::kDefaultSocket;
    std::string syslog_identifier;
    std::FILE* console = stdout;
};

struct Pipeline {
    std::shared_ptr<Sink> console;
    // Null when the journal did not take the probe.
    std::shared_ptr<Sink> journal;
};

// Colour stays on unless NO_COLOR holds a non-empty text.
bool colour_enabled(const std::optional<std::string>& no_color);

Pipeline make_pipeline(const LoggingOptions& options);

// Installs the pipeline as the process-wide one; false when one was installed already.
bool install_logging(const LoggingOptions& options);

}  // namespace vandrel::log
