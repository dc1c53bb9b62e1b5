#pragma once

#include "log/filter.hpp"
#include "log/sink.hpp"

#include <chrono>
#include <cstdio>
#include <string>

namespace vandrel::log {

// One console line: time (RFC 3339, UTC, microseconds), level, target, message, then the
// named fields as name=value, ended by a line feed. With colour the level is coloured and
// the time and target are dimmed. Control characters in the message and the field values
// are written in a visible form ("\n", "\u{1b}"), so one record is always one line.
std::string format_console_line(const Record& record, std::chrono::system_clock::time_point time,
                                bool colour);

// Writes the records its filter passes to a stream (standard output in the daemon), one
// whole line per write, flushed at once so that a line is never held back when the service
// manager reads the output through a pipe.
class ConsoleSink : public Sink {
  public:
    ConsoleSink(Filter filter, bool colour, std::FILE* out)
        : filter_(std::move(filter)), colour_(colour), out_(out) {}

    bool enabled(Level level, std::string_view target) const override {
        return filter_.enabled(level, target);
    }
    void write(const Record& record) override;

  private:
    Filter filter_;
    bool colour_;
    std::FILE* out_;
};

}  // namespace vandrel::log
