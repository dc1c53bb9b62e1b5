#pragma once

// The daemon's command line: four optional options, help and version.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace vandrel::daemon {

struct CliArgs {
    std::optional<std::string> config_path;
    std::optional<std::string> nymea;
    std::optional<std::uint64_t> poll_interval;
    std::optional<std::string> serial;

    friend bool operator==(const CliArgs&, const CliArgs&) = default;
};

// The process ends with this instead of starting: help and version (status 0, text for
// standard output) or a usage error (status 2, text for standard error).
struct CliExit {
    int status;
    std::string text;
    bool to_stderr;
};

inline constexpr std::string_view kProgramName = "vandrel-connector";
inline constexpr std::string_view kProgramVersion = "0.4.6";

// `args` are the process arguments, the program path first.
std::variant<CliArgs, CliExit> parse_cli(std::span<const std::string_view> args);

// Parses argv; prints and ends the process on help, version and usage errors.
CliArgs parse_cli_or_exit(int argc, const char* const* argv);

}  // namespace vandrel::daemon
