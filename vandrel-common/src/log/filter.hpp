#pragma once

// Which records the console shows, given as directives in the usual env-filter form: a
// level alone ("info") applies to every target, "target=level" to the targets that start
// with that text ("nymea_connector=debug" covers "nymea_connector::client" as well). The
// most specific matching directive decides; a record that no directive matches is dropped.

#include "log/log.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vandrel::log {

class Filter {
  public:
    // No directives at all: nothing passes.
    Filter() = default;

    // Parses a comma-separated directive list; empty pieces are skipped. Absent when any
    // piece fails to parse. Span filters ("target[span]=level") are not supported.
    static std::optional<Filter> parse(std::string_view text);

    // The console filter for a value of the log-filter variable: absent (or unreadable)
    // gives "info", the empty text gives a filter that passes nothing, a value that does not
    // parse falls back to "info" without a word.
    static Filter from_variable(const std::optional<std::string>& value);

    bool enabled(Level level, std::string_view target) const;

  private:
    struct Directive {
        std::string target;
        // Absent means "off".
        std::optional<Level> level;
    };

    // Most specific (longest target) first.
    std::vector<Directive> directives_;
};

}  // namespace vandrel::log
