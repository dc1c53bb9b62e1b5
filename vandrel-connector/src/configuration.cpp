/*
 * Builds a Configuration from layered settings. A key-to-value map is seeded with the defaults and
 * the serial number, then overwritten in turn by the TOML file's top-level keys, by prefixed
 * environment variables and by three command-line options, so a later layer replaces any earlier
 * entry. Values keep their source type until the end, when each entry of kFields is read through
 * its member pointer and converted by to_text, to_unsigned or to_bool and the address parsers. The
 * first failing layer or field stops loading and becomes the ConfigurationError message; the poll
 * interval's range is checked last.
 */
#include "configuration.hpp"

#include "daemon_log_targets.hpp"
#include "json/error.hpp"
#include "json/number_format.hpp"
#include "log/log.hpp"
#include "settings/text.hpp"
#include "settings/toml_text.hpp"

#include <fmt/format.h>
#include "settings/toml.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <variant>

// The POSIX process environment, walked by process_environment when no environment is injected.
extern char** environ;

namespace vandrel::daemon {

namespace {

// Compared against the lower-cased variable name, so the prefix matches in any case:
// "VANDRELCONNECTOR__MQTT_PORT" passes and leaves "mqtt_port", which becomes the key "MQTT_PORT".
constexpr std::string_view kEnvironmentPrefix = "vandrelconnector__";
// Shown as the origin in type errors for environment values, as in "... for key `MQTT_PORT` in the
// environment".
constexpr std::string_view kEnvironmentOrigin = "the environment";
// Error texts reach the journal, which keeps every record: the values of these keys never
// appear in them.
constexpr std::array<std::string_view, 2> kSecretKeys = {"MQTT_PASSWORD", "MENDER_JWT"};
// Printed in place of a secret key's value in the environment layer's error text.
constexpr std::string_view kRedacted = "<redacted>";

// Exact, case-sensitive match; environment keys are already upper-cased when they reach it.
bool is_secret(std::string_view key) {
    return std::find(kSecretKeys.begin(), kSecretKeys.end(), key) != kSecretKeys.end();
}

// Content-free tags for TOML tables and arrays: no setting accepts them, so they only produce a
// "map" or "sequence" type error if their key is a field.
struct Table {};
struct Array {};

// One key's value in the type its layer gave it; conversion to the field's type happens only in
// read_field.
struct SettingValue {
    std::variant<bool, std::int64_t, double, std::string, Table, Array> value;
    // Where the value came from, named in type errors; empty for defaults and options.
    std::string origin;
};

using Settings = std::map<std::string, SettingValue, std::less<>>;
// A value that does not fit its field; the message before the key is added.
// Not constructible from a text, so that a result of a text stays unambiguous.
struct Problem {
    Problem() = default;
    std::string message;
};
// The only way to give a Problem its message.
Problem problem(std::string message) {
    Problem p;
    p.message = std::move(message);
    return p;
}
template <class T>
using Check = boost::system::result<T, Problem>;

// Merges several lambdas into one visitor for std::visit; the guide below lets the braces deduce
// the lambda types.
template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// Byte by byte; each char goes through unsigned char so bytes above 127 never reach std::tolower
// as negative values.
std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Texts for type errors: a non-negative integer is called unsigned, so 5 gives "64-bit unsigned
// integer `5`" and -5 gives "64-bit integer `-5`". `lower_text` lower-cases a string value before
// quoting it.
std::string describe(const SettingValue& v, bool lower_text) {
    return std::visit(
        Overloaded{
            [](bool b) { return fmt::format("boolean `{}`", b); },
            [](std::int64_t i) {
                return i < 0 ? fmt::format("64-bit integer `{}`", i)
                             : fmt::format("64-bit unsigned integer `{}`", i);
            },
            [](double d) {
                return fmt::format("floating point `{}`", json::format_double(d, json::FloatStyle::Plain));
            },
            [&](const std::string& s) { return "string " + json::debug_quoted(lower_text ? lower(s) : s); },
            [](Table) { return std::string("map"); },
            [](Array) { return std::string("sequence"); },
        },
        v.value);
}

// Example: a TOML table for MQTT_URL gives "invalid type: map, expected a string".
Problem invalid_type(const SettingValue& v, std::string_view expected, bool lower_text = false) {
    return problem(fmt::format("invalid type: {}, expected {}", describe(v, lower_text), expected));
}

// Any scalar becomes text, so a TOML integer 8883 for a text field reads as "8883" and a boolean
// as "true"; only tables and arrays fail.
Check<std::string> to_text(const SettingValue& v) {
    return std::visit(
        Overloaded{
            [](bool b) -> Check<std::string> { return std::string(b ? "true" : "false"); },
            [](std::int64_t i) -> Check<std::string> { return std::to_string(i); },
            [](double d) -> Check<std::string> { return json::format_double(d, json::FloatStyle::Plain); },
            [](const std::string& s) -> Check<std::string> { return s; },
            [&](auto) -> Check<std::string> { return invalid_type(v, "a string"); },
        },
        v.value);
}

// Rounded to the nearest whole number; negative and NaN give 0, values beyond the range the
// largest number.
std::uint64_t saturating_round(double d) {
    // Halves away from zero, as std::round, without the maths library.
    if (!(d >= 0.5)) {
        // Also catches NaN, since every comparison with NaN is false; everything below 0.5 rounds
        // to 0.
        return 0;
    }
    // 2^64 as a double; converting a double at or above it to uint64 would be undefined, so it
    // saturates here.
    if (d >= 18446744073709551616.0) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    // Safe truncation since d is below 2^64; 2.5 gives whole 2 and fraction 0.5, hence 3, while
    // 2.49 gives 2.
    const auto whole = static_cast<std::uint64_t>(d);
    return d - static_cast<double>(whole) >= 0.5 ? whole + 1 : whole;
}

// Booleans give 1 or 0, negative integers fail, floats are rounded by saturating_round, and
// strings accept on/off words or plain decimal digits.
Check<std::uint64_t> to_unsigned(const SettingValue& v) {
    return std::visit(
        Overloaded{
            [](bool b) -> Check<std::uint64_t> { return b ? 1 : 0; },
            [&](std::int64_t i) -> Check<std::uint64_t> {
                if (i < 0) {
                    return invalid_type(v, "an unsigned 64 bit or less integer");
                }
                return static_cast<std::uint64_t>(i);
            },
            [](double d) -> Check<std::uint64_t> { return saturating_round(d); },
            [&](const std::string& s) -> Check<std::uint64_t> {
                auto word = lower(s);
                if (word == "true" || word == "on" || word == "yes") {
                    return 1;
                }
                if (word == "false" || word == "off" || word == "no") {
                    return 0;
                }
                // std::from_chars takes no leading '+', so it is dropped here: "+900" gives 900. A
                // '-' is refused for the unsigned type, "9x" fails the end check, "+" alone leaves
                // no digits, and values above 2^64-1 fail with an out-of-range error.
                std::string_view digits = s;
                if (digits.starts_with('+')) {
                    digits.remove_prefix(1);
                }
                std::uint64_t n = 0;
                auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
                if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
                    return invalid_type(v, "an integer");
                }
                return n;
            },
            [&](auto) -> Check<std::uint64_t> { return invalid_type(v, "an integer"); },
        },
        v.value);
}

// Any non-zero number is true. Strings must be one of the listed words, in any case, including "1"
// and "0". A rejected string is quoted lower-cased, so "Maybe" is reported as string "maybe".
Check<bool> to_bool(const SettingValue& v) {
    return std::visit(Overloaded{
                          [](bool b) -> Check<bool> { return b; },
                          [](std::int64_t i) -> Check<bool> { return i != 0; },
                          [](double d) -> Check<bool> { return d != 0.0; },
                          [&](const std::string& s) -> Check<bool> {
                              auto word = lower(s);
                              if (word == "true" || word == "yes" || word == "on" || word == "1") {
                                  return true;
                              }
                              if (word == "false" || word == "no" || word == "off" || word == "0") {
                                  return false;
                              }
                              return invalid_type(v, "a boolean", true);
                          },
                          [&](auto) -> Check<bool> { return invalid_type(v, "a boolean"); },
                      },
                      v.value);
}

// Defaults and command-line values have an empty origin, so only file and environment errors end
// with " in <origin>", e.g. "... for key `MQTT_PORT` in the environment".
std::string for_key(std::string message, std::string_view key, std::string_view origin = {}) {
    message += fmt::format(" for key `{}`", key);
    if (!origin.empty()) {
        message += fmt::format(" in {}", origin);
    }
    return message;
}

// The message for a required field that no layer set.
std::string missing(std::string_view key, std::string_view expected) {
    return for_key(fmt::format("invalid type: unit value, expected {}", expected), key);
}

using Endpoint = boost::asio::ip::tcp::endpoint;
using Member =
    std::variant<Endpoint Configuration::*, std::uint64_t Configuration::*, std::string Configuration::*,
                 std::optional<std::string> Configuration::*, std::optional<Url> Configuration::*,
                 std::optional<std::uint16_t> Configuration::*, std::optional<bool> Configuration::*>;

// The member pointer's type alone picks the conversion in read_field.
struct FieldDef {
    std::string_view key;
    Member member;
};

// Read in this order and loading stops at the first failure, so an error in an earlier key hides
// any later one. Keys are upper-case: environment keys are upper-cased to match, but file keys are
// stored as written, so a lower-case key in the file never matches.
const std::array<FieldDef, 16> kFields = {{
    {"NYMEA_ADDR", &Configuration::nymea_addr},
    {"POLL_INTERVAL", &Configuration::poll_interval},
    {"SERIAL_NUMBER", &Configuration::serial_number},
    {"GATEWAY_ID", &Configuration::gateway_id},
    {"MQTT_URL", &Configuration::mqtt_url},
    {"MQTT_PORT", &Configuration::mqtt_port},
    {"MQTT_USERNAME", &Configuration::mqtt_username},
    {"MQTT_PASSWORD", &Configuration::mqtt_password},
    {"MQTT_CLIENT_ID", &Configuration::mqtt_client_id},
    {"ENROLL_API_URL", &Configuration::enroll_api_url},
    {"MENDER_JWT", &Configuration::mender_jwt},
    {"MENDER_DEVICE_UUID", &Configuration::mender_device_uuid},
    {"HEMS_SERVER_UUID", &Configuration::hems_server_uuid},
    {"CLOUD_ENABLED", &Configuration::cloud_enabled},
    {"ENERGY_MONITORING_ENABLED", &Configuration::energy_monitoring_enabled},
    {"RESEARCH_DATA_ENABLED", &Configuration::research_data_enabled},
}};

using Failure = std::optional<std::string>;

// Reads one field into `out`; the failure message otherwise. Type errors name the key and
// the value's origin; the address parsers' errors name only the key.
Failure read_field(const FieldDef& field, const Settings& settings, Configuration& out) {
    auto key = field.key;
    auto it = settings.find(key);
    // Only the plain string, endpoint and integer members are required; absent optional members
    // stay nullopt. load_configuration always seeds NYMEA_ADDR and POLL_INTERVAL, so only
    // SERIAL_NUMBER can get here, when its file was unreadable and no later layer set it.
    if (it == settings.end()) {
        return std::visit(
            Overloaded{
                [&](std::uint64_t Configuration::*) -> Failure { return missing(key, "an integer"); },
                [&](Endpoint Configuration::*) -> Failure { return missing(key, "a string"); },
                [&](std::string Configuration::*) -> Failure { return missing(key, "a string"); },
                [](auto) -> Failure { return std::nullopt; },
            },
            field.member);
    }
    const SettingValue& v = it->second;
    // Wraps a conversion: its Problem becomes a message naming key and origin; otherwise the
    // converted value goes to `store`, whose own errors are formatted by `store`.
    auto typed = [&](auto checked, auto&& store) -> Failure {
        if (!checked) {
            return for_key(checked.error().message, key, v.origin);
        }
        return store(std::move(*checked));
    };
    return std::visit(
        Overloaded{
            [&](Endpoint Configuration::*m) {
                return typed(to_text(v), [&](std::string text) -> Failure {
                    auto address = parse_socket_address(text);
                    if (!address) {
                        return for_key(address.error().message, key);
                    }
                    out.*m = *address;
                    return std::nullopt;
                });
            },
            [&](std::optional<Url> Configuration::*m) {
                return typed(to_text(v), [&](std::string text) -> Failure {
                    auto url = parse_url(text);
                    if (!url) {
                        // The rejected text appears only in the form redact_url returns.
                        return for_key(fmt::format("{}: {}", url.error().message, redact_url(text)), key);
                    }
                    out.*m = std::move(*url);
                    return std::nullopt;
                });
            },
            [&](std::optional<std::uint16_t> Configuration::*m) {
                return typed(to_unsigned(v), [&](std::uint64_t number) -> Failure {
                    // The range is checked after to_unsigned: 70000 fails here, while 65535 is
                    // stored.
                    if (number > std::numeric_limits<std::uint16_t>::max()) {
                        return for_key(fmt::format("invalid type: 64-bit unsigned integer `{}`, expected an "
                                                   "unsigned 16 bit integer",
                                                   number),
                                       key);
                    }
                    out.*m = static_cast<std::uint16_t>(number);
                    return std::nullopt;
                });
            },
            [&](std::uint64_t Configuration::*m) {
                return typed(to_unsigned(v), [&](std::uint64_t number) -> Failure {
                    out.*m = number;
                    return std::nullopt;
                });
            },
            [&](std::optional<bool> Configuration::*m) {
                return typed(to_bool(v), [&](bool flag) -> Failure {
                    out.*m = flag;
                    return std::nullopt;
                });
            },
            // Plain and optional texts.
            [&](auto m) {
                return typed(to_text(v), [&](std::string text) -> Failure {
                    out.*m = std::move(text);
                    return std::nullopt;
                });
            },
        },
        field.member);
}

// `v` starts as false only to be built; every branch overwrites the value. Node types not handled
// by any branch give an empty string.
SettingValue from_toml(const toml::node& node, const std::string& origin) {
    SettingValue v{false, origin};
    switch (node.type()) {
        case toml::node_type::table:
            v.value = Table{};
            break;
        case toml::node_type::array:
            v.value = Array{};
            break;
        case toml::node_type::string:
            v.value = node.as_string()->get();
            break;
        case toml::node_type::integer:
            v.value = node.as_integer()->get();
            break;
        case toml::node_type::floating_point:
            v.value = node.as_floating_point()->get();
            break;
        case toml::node_type::boolean:
            v.value = node.as_boolean()->get();
            break;
        default: {
            // Dates and times are taken in their TOML text form.
            if (auto* date = node.as_date()) {
                v.value = toml_text(date->get());
            } else if (auto* time = node.as_time()) {
                v.value = toml_text(time->get());
            } else if (auto* date_time = node.as_date_time()) {
                v.value = toml_text(date_time->get());
            } else {
                v.value = std::string();
            }
            break;
        }
    }
    return v;
}

// Adds the settings file's top-level keys. A missing or unreadable file adds nothing; one
// that is not TOML fails the loading.
std::optional<std::string> add_file_layer(const std::optional<std::filesystem::path>& path,
                                          Settings& settings) {
    if (!path) {
        return std::nullopt;
    }
    // An unreadable file is skipped silently, unlike one that fails to parse.
    auto content = read_utf8_file(*path);
    if (!content) {
        return std::nullopt;
    }
    auto origin = path->string();
    try {
        // Failures arrive as a toml::parse_error exception, turned into the returned message
        // below.
        auto table = toml::parse(*content, origin);
        for (auto&& [key, node] : table) {
            // Only top-level keys; a nested table stays one Table value. Unknown keys are stored
            // but never read, and a key repeated later in a layer overwrites the earlier one.
            settings[std::string(key.str())] = from_toml(node, origin);
        }
    } catch (const toml::parse_error& e) {
        return fmt::format("TOML parse error at line {}, column {}: {} in {}", e.source().begin.line,
                           e.source().begin.column, toml_error_description(e.description()), origin);
    }
    return std::nullopt;
}

std::optional<std::string> add_environment_layer(const EnvironmentVars& environment, Settings& settings) {
    for (const auto& [name, value] : environment) {
        // A non-UTF-8 name is skipped, whereas a non-UTF-8 value under a matching name fails the
        // whole load below.
        if (!is_utf8(name)) {
            continue;
        }
        auto lowered = lower(name);
        if (!lowered.starts_with(kEnvironmentPrefix)) {
            continue;
        }
        std::string_view rest = std::string_view(lowered).substr(kEnvironmentPrefix.size());
        // A further separator makes a nested key, which no setting has.
        if (rest.empty() || rest.find("__") != std::string_view::npos) {
            continue;
        }
        // Hyphens and spaces become underscores and the rest is upper-cased:
        // "VandrelConnector__mqtt-port" gives "MQTT_PORT".
        std::string key;
        for (char c : rest) {
            key.push_back(
                c == '-' || c == ' ' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
        }
        if (!is_utf8(value)) {
            return fmt::format("env variable {} contains non-Unicode data: {}", json::debug_quoted(name),
                               is_secret(key) ? std::string(kRedacted) : debug_quoted_bytes(value));
        }
        // Added after the file, so an environment value replaces the file's; it is always text, so
        // numbers and flags are parsed by the conversions.
        settings[key] = SettingValue{value, std::string(kEnvironmentOrigin)};
    }
    return std::nullopt;
}

}  // namespace

std::string ConfigurationError::to_string() const {
    return "Configuration builder error: " + message;
}

// boost::system::result finds this function when value() is called on an error result, turning the
// error into a std::runtime_error carrying to_string().
void throw_exception_from_error(const ConfigurationError& e, const boost::source_location& loc) {
    boost::throw_exception(std::runtime_error(e.to_string()), loc);
}

EnvironmentVars process_environment() {
    EnvironmentVars vars;
    // Checks `environ` itself for null before walking the null-terminated array.
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        auto eq = text.find('=');
        if (eq == std::string_view::npos) {
            continue;
        }
        // Split at the first '=', so "A=b=c" gives name "A" and value "b=c"; entries without '='
        // are skipped above.
        vars.emplace_back(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
    }
    return vars;
}

boost::system::result<Configuration, ConfigurationError> load_configuration(
    const CliArgs& args, const ConfigurationSources& sources) {
    auto fail = [](std::string message) {
        return ConfigurationError{ConfigurationError::Kind::ConfigBuilder, message};
    };

    Settings settings;
    // Defaults carry an empty origin, so their errors name no source.
    settings["NYMEA_ADDR"] = SettingValue{std::string(kDefaultNymeaAddr), {}};
    settings["POLL_INTERVAL"] = SettingValue{static_cast<std::int64_t>(kDefaultPollInterval), {}};
    // A failed read is only logged; SERIAL_NUMBER then stays unset unless a later layer supplies
    // it, and read_field reports it as missing.
    if (auto serial = read_utf8_file(sources.serial_number_file)) {
        settings["SERIAL_NUMBER"] = SettingValue{std::string(trim_unicode(*serial)), {}};
    } else {
        log::error(kConfigurationTarget, "Failed to read serial number: {}", describe_error(serial.error()));
    }

    auto file = locate_settings_file(args.config_path, sources.settings);
    if (auto problem = add_file_layer(file.read, settings)) {
        return fail(*problem);
    }
    // An injected environment replaces the process environment completely.
    auto environment = sources.environment ? *sources.environment : process_environment();
    if (auto problem = add_environment_layer(environment, settings)) {
        return fail(*problem);
    }

    // Command-line options are applied last and override every other layer.
    if (args.nymea) {
        settings["NYMEA_ADDR"] = SettingValue{*args.nymea, {}};
    }
    if (args.poll_interval) {
        // Stored as text, so it goes through to_unsigned's digit parsing like an environment
        // value.
        settings["POLL_INTERVAL"] = SettingValue{std::to_string(*args.poll_interval), {}};
    }
    if (args.serial) {
        settings["SERIAL_NUMBER"] = SettingValue{*args.serial, {}};
    }

    // Filled field by field in kFields order; fields with no setting keep their defaults.
    Configuration configuration;
    for (const auto& field : kFields) {
        if (auto problem = read_field(field, settings, configuration)) {
            return fail(*problem);
        }
    }
    // Checked after conversion, when the final number is known: 0 and 31536001 both fail, 1 and
    // 31536000 pass. The key is always present because of its seeded default, and the error names
    // the origin of the layer that set it.
    if (configuration.poll_interval == 0 || configuration.poll_interval > kMaxPollInterval) {
        return fail(
            for_key(fmt::format("invalid value: integer `{}`, expected a poll interval from 1 to {} seconds",
                                configuration.poll_interval, kMaxPollInterval),
                    "POLL_INTERVAL", settings["POLL_INTERVAL"].origin));
    }
    return configuration;
}

}  // namespace vandrel::daemon
