/*
 * Parses the daemon's command line into `CliArgs`, or into a `CliExit` holding the text to print
 * and the status to exit with. `parse_cli` first rejects any argument after `argv[0]` that is not
 * UTF-8. It then takes the arguments in order. Each must be an option from `kOptions`, in long or
 * short form, with an attached or following value. Help and version requests end parsing at once.
 * Each option may appear only once, and the poll interval must parse as an unsigned 64-bit number.
 * `parse_cli_or_exit` prints any `CliExit` to its stream and ends the process.
 */
#include "settings/cli.hpp"

#include "settings/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace vandrel::daemon {

namespace {

struct OptionDef {
    char short_name;
    std::string_view long_name;
    std::string_view value_name;
    std::string_view help;
};

// The order here sets both the order of the help rows and the slots in `seen`. The `switch` in
// `parse_cli` relies on each `short_name` being distinct.
constexpr std::array<OptionDef, 4> kOptions = {{
    {'c', "config-path", "CONFIG_PATH", "Configuration File Path (default: Settings.toml)"},
    {'n', "nymea", "NYMEA", "Nymea Connection String"},
    {'p', "poll-interval", "POLL_INTERVAL", "Polling-Intervall (Seconds)"},
    {'s', "serial", "SERIAL", "Serial Number"},
}};

constexpr std::string_view kAbout =
    "Connection App for the HEMS Vandrel of Pardovella Energy between Nymea, DBus and the cloud";
constexpr std::string_view kLongAbout =
    "Vandrel connector is an app running on the vandrel and connecting between nymea, dbus (...) on the "
    "vandrel and "
    "the cloud backend via mqtt. Without --config-path it reads /etc/nymea/vandrelconnector/Settings.toml "
    "when that "
    "file exists, else Settings.toml in the working directory; VANDRELCONNECTOR__<KEY> environment variables "
    "and "
    "the options below override the file.";
constexpr std::string_view kUsage = "Usage: vandrel-connector [OPTIONS]";

std::string option_label(const OptionDef& o) {
    return fmt::format("-{}, --{} <{}>", o.short_name, o.long_name, o.value_name);
}

// The short form pads each label to the widest one: "-p, --poll-interval <POLL_INTERVAL>" is 35
// characters, so every help text starts in column 39. The long form puts each help text on its own
// line, indented ten spaces, with a blank line between rows but not after the last.
std::string help_text(bool long_form) {
    std::string out = fmt::format("{}\n\n{}\n\nOptions:\n", long_form ? kLongAbout : kAbout, kUsage);
    std::vector<std::pair<std::string, std::string_view>> rows;
    for (const auto& o : kOptions) {
        rows.emplace_back(option_label(o), o.help);
    }
    rows.emplace_back("-h, --help", long_form ? "Print help (see a summary with '-h')"
                                              : "Print help (see more with '--help')");
    rows.emplace_back("-V, --version", "Print version");
    std::size_t width = 0;
    for (const auto& [label, help] : rows) {
        width = std::max(width, label.size());
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& [label, help] = rows[i];
        if (long_form) {
            fmt::format_to(std::back_inserter(out), "  {}\n          {}\n{}", label, help,
                           i + 1 < rows.size() ? "\n" : "");
        } else {
            fmt::format_to(std::back_inserter(out), "  {:<{}}  {}\n", label, width, help);
        }
    }
    return out;
}

// Usage errors exit with status 2 and go to stderr.
CliExit usage_error(std::string_view message) {
    return CliExit{
        2, fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", message, kUsage), true};
}

// The texts of the standard library's unsigned parser, which users of such tools know.
std::optional<std::string> parse_u64(std::string_view text, std::uint64_t& out) {
    // A leading '+' is dropped. Then "+" alone reports an empty string and "-5" an invalid digit.
    // Because every character is checked to be a digit first, `from_chars` can only fail on
    // overflow; for example, "18446744073709551616" is one past the largest value.
    if (text.starts_with('+')) {
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return "cannot parse integer from empty string";
    }
    for (char c : text) {
        if (c < '0' || c > '9') {
            return "invalid digit found in string";
        }
    }
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (ec == std::errc::result_out_of_range) {
        return "number too large to fit in target type";
    }
    return std::nullopt;
}

}  // namespace

std::variant<CliArgs, CliExit> parse_cli(std::span<const std::string_view> args) {
    // `argv[0]` is skipped. The `min` keeps `subspan` in range when `args` is empty.
    for (auto arg : args.subspan(std::min<std::size_t>(1, args.size()))) {
        if (!is_utf8(arg)) {
            return usage_error("invalid UTF-8 was detected in one or more arguments");
        }
    }
    CliArgs result;
    std::array<bool, kOptions.size()> seen{};
    bool options_ended = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
        auto arg = args[i];
        // Positional arguments, a lone "-" and anything after "--" are all rejected. A "--" marker
        // therefore only turns later arguments into errors.
        if (options_ended || arg == "-" || !arg.starts_with('-')) {
            return usage_error(fmt::format("unexpected argument '{}' found", arg));
        }
        if (arg == "--") {
            options_ended = true;
            continue;
        }
        // "--name", "--name=value", "-n", "-nvalue" or "-n=value".
        std::string_view spelled;
        std::optional<std::string_view> value;
        // "--poll-interval=30" gives the name "--poll-interval" and the value "30". "-p30" and
        // "-p=30" both give "-p" and "30". A bare "-p" or "--poll-interval" has no value yet.
        if (arg.starts_with("--")) {
            auto eq = arg.find('=');
            spelled = arg.substr(0, eq);
            if (eq != std::string_view::npos) {
                value = arg.substr(eq + 1);
            }
        } else {
            spelled = arg.substr(0, 2);
            if (arg.size() > 2) {
                value = arg.substr(arg[2] == '=' ? 3 : 2);
            }
        }
        // Help and version are handled before the option lookup and take no value. "--help"
        // selects the long text and "-h" the short one. Both go to stdout with status 0.
        bool help = spelled == "-h" || spelled == "--help";
        if (help || spelled == "-V" || spelled == "--version") {
            if (value) {
                return usage_error(fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                                               *value, spelled));
            }
            return help ? CliExit{0, help_text(spelled == "--help"), false}
                        : CliExit{0, fmt::format("{} {}\n", kProgramName, kProgramVersion), false};
        }
        // A two-character name matches on its second character, so "-x" and any unknown long name
        // fall through to the error below.
        auto option = std::find_if(kOptions.begin(), kOptions.end(), [&](const OptionDef& o) {
            return (spelled.size() == 2 && spelled[1] == o.short_name) ||
                   (spelled.starts_with("--") && spelled.substr(2) == o.long_name);
        });
        if (option == kOptions.end()) {
            return usage_error(fmt::format("unexpected argument '{}' found", spelled));
        }
        if (!value) {
            // The next argument is the value unless it looks like an option itself.
            if (i + 1 < args.size() && (!args[i + 1].starts_with('-') || args[i + 1] == "-")) {
                value = args[++i];
            } else {
                return usage_error(fmt::format("a value is required for '--{} <{}>' but none was supplied",
                                               option->long_name, option->value_name));
            }
        }
        auto index = static_cast<std::size_t>(option - kOptions.begin());
        // Duplicates are found by option, not by spelling, so "-p 1 --poll-interval 2" is rejected
        // too.
        if (seen[index]) {
            return usage_error(fmt::format("the argument '--{} <{}>' cannot be used multiple times",
                                           option->long_name, option->value_name));
        }
        seen[index] = true;
        switch (option->short_name) {
            case 'c':
                result.config_path = std::string(*value);
                break;
            case 'n':
                result.nymea = std::string(*value);
                break;
            case 's':
                result.serial = std::string(*value);
                break;
            case 'p': {
                std::uint64_t number = 0;
                if (auto problem = parse_u64(*value, number)) {
                    return usage_error(fmt::format("invalid value '{}' for '--{} <{}>': {}", *value,
                                                   option->long_name, option->value_name, *problem));
                }
                result.poll_interval = number;
                break;
            }
        }
    }
    return result;
}

CliArgs parse_cli_or_exit(int argc, const char* const* argv) {
    // The views point into `argv`, which is not released before `parse_cli` returns.
    std::vector<std::string_view> args(argv, argv + argc);
    auto parsed = parse_cli(args);
    if (auto* exit = std::get_if<CliExit>(&parsed)) {
        auto* stream = exit->to_stderr ? stderr : stdout;
        std::fwrite(exit->text.data(), 1, exit->text.size(), stream);
        std::fflush(stream);
        // The status is 0 for help and version and 2 for usage errors. The stream is flushed first
        // because `std::exit` is called here directly.
        std::exit(exit->status);
    }
    return std::get<CliArgs>(std::move(parsed));
}

}  // namespace vandrel::daemon
