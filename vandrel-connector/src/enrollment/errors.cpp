/*
 * Renders the enrollment errors as text in two forms. `to_string` gives the one-line message a
 * user sees, and each wrapper puts its prefix before the text of the error it holds. `debug` gives
 * a structured form that names the kind and quotes every string through `json::debug_quoted`. Kind
 * names come from fixed tables indexed by the enum value, and paths are converted lossily to UTF-8
 * so that any path can be printed.
 */
#include "enrollment/errors.hpp"

#include "enrollment/text_decoding.hpp"
#include "settings/text.hpp"
#include "text/utf8.hpp"

#include <fmt/format.h>

#include <array>

namespace vandrel::daemon::enrollment {

namespace {

// Each table lists its enum's members in declaration order, and `name_of` indexes it by the enum's
// integer value. Adding or reordering a member needs the same change here, or the printed name
// shifts or the index runs past the end.
constexpr std::array<std::string_view, 6> kClientKinds{"InvalidRequest", "Transport", "TimedOut",
                                                       "Cancelled",      "Body",      "Decode"};
constexpr std::array<std::string_view, 8> kApiKinds{"RequestFailed", "HttpError",   "ParseError",
                                                    "PasswordLost",  "BadRequest",  "DeviceNotFound",
                                                    "UuidMismatch",  "Unauthorized"};
constexpr std::array<std::string_view, 6> kJwtKinds{"DbusConnection", "DbusCall",  "EmptyToken",
                                                    "DecodeError",    "JsonError", "MissingSubject"};
constexpr std::array<std::string_view, 4> kDeviceInfoKinds{"FileRead", "ParseError", "NoMenderServerUrl",
                                                           "NoNymeaUuid"};

template <class Kind, std::size_t N>
std::string_view name_of(const std::array<std::string_view, N>& names, Kind kind) {
    return names[static_cast<std::size_t>(kind)];
}

// Bytes of the native path that are not valid UTF-8 are replaced instead of failing, so a message
// can always name the file.
std::string path_text(const std::filesystem::path& path) {
    return text::utf8_lossy(path.native());
}

}  // namespace

std::string HttpClientError::to_string() const {
    // Only a decode failure carries a reader error, which is printed after the text as "<text>:
    // <reader error>". Every other kind prints its text alone.
    if (kind == Kind::Decode) {
        return fmt::format("{}: {}", text, json.to_string());
    }
    return text;
}

std::string HttpClientError::debug() const {
    if (kind == Kind::Decode) {
        // In fmt, doubled braces are literal braces, which gives output such as `HttpClientError {
        // kind: Decode, text: "...", source: ... }`.
        return fmt::format("HttpClientError {{ kind: {}, text: {}, source: {} }}",
                           name_of(kClientKinds, kind), json::debug_quoted(text), json.debug());
    }
    return fmt::format("HttpClientError {{ kind: {}, text: {} }}", name_of(kClientKinds, kind),
                       json::debug_quoted(text));
}

std::string EnrollApiError::to_string() const {
    // The two client-side kinds print the client's own text after a prefix. Status kinds print
    // fixed text with their HTTP code, and only `HttpError` and `BadRequest` add the server's
    // message.
    switch (kind_) {
        case Kind::RequestFailed:
            return "HTTP request failed: " + client_.to_string();
        case Kind::HttpError:
            return fmt::format("HTTP status {}: {}", status_, message_);
        case Kind::ParseError:
            return "Failed to parse response: " + client_.to_string();
        case Kind::PasswordLost:
            return "Enrollment returned null password (credentials may have been previously created but "
                   "lost, "
                   "admin must regenerate)";
        case Kind::BadRequest:
            return "Bad request - check request body and parameters (400): " + message_;
        case Kind::DeviceNotFound:
            return "Device not found in Mender (404)";
        case Kind::UuidMismatch:
            return "UUID mismatch in Mender inventory (409)";
        case Kind::Unauthorized:
            return "Unauthorized - JWT may be invalid or expired (401)";
    }
    // This is reached only when `kind_` holds a value outside the listed enumerators, and the text
    // is then empty.
    return {};
}

std::string EnrollApiError::debug() const {
    const auto name = name_of(kApiKinds, kind_);
    // Kinds that carry data show that data, and the rest print the bare name, such as
    // "DeviceNotFound".
    switch (kind_) {
        case Kind::RequestFailed:
        case Kind::ParseError:
            return fmt::format("{}({})", name, client_.debug());
        case Kind::HttpError:
            return fmt::format("{} {{ status: {}, message: {} }}", name, status_,
                               json::debug_quoted(message_));
        case Kind::BadRequest:
            return fmt::format("{}({})", name, json::debug_quoted(message_));
        default:
            return std::string(name);
    }
}

std::string JwtError::to_string() const {
    switch (kind_) {
        case Kind::DbusConnection:
            return "DBus connection failed: " + text_;
        case Kind::DbusCall:
            return "DBus method call failed: " + text_;
        case Kind::EmptyToken:
            return "JWT token is empty";
        case Kind::DecodeError:
            return "Failed to decode JWT payload: " + text_;
        case Kind::JsonError:
            // `json_error` leaves the text empty, so this kind prints the JSON reader's message
            // instead.
            return "JWT payload is not valid JSON: " + json_.to_string();
        case Kind::MissingSubject:
            return "JWT missing required 'sub' claim";
    }
    return {};
}

std::string JwtError::debug() const {
    const auto name = name_of(kJwtKinds, kind_);
    switch (kind_) {
        case Kind::DbusConnection:
        case Kind::DbusCall:
        case Kind::DecodeError:
            return fmt::format("{}({})", name, json::debug_quoted(text_));
        case Kind::JsonError:
            return fmt::format("{}({})", name, json_.debug());
        default:
            return std::string(name);
    }
}

std::string DeviceInfoError::to_string() const {
    switch (kind_) {
        case Kind::FileRead:
            // The error code goes through `describe_error` and is not printed as a raw number, as
            // in "Failed to read file /etc/nymea/nymead.conf: <description>".
            return fmt::format("Failed to read file {}: {}", path_text(path_), describe_error(source_));
        case Kind::ParseError:
            return fmt::format("Failed to parse {}: {}", path_text(path_), message_);
        case Kind::NoMenderServerUrl:
            return "No server URL found in Mender configuration";
        case Kind::NoNymeaUuid:
            return "No UUID found in Nymea configuration";
    }
    return {};
}

std::string DeviceInfoError::debug() const {
    const auto name = name_of(kDeviceInfoKinds, kind_);
    switch (kind_) {
        case Kind::FileRead:
            return fmt::format("{} {{ path: {}, source: {} }}", name, json::debug_quoted(path_text(path_)),
                               json::debug_quoted(describe_error(source_)));
        case Kind::ParseError:
            return fmt::format("{} {{ path: {}, message: {} }}", name, json::debug_quoted(path_text(path_)),
                               json::debug_quoted(message_));
        default:
            return std::string(name);
    }
}

std::string EnrollmentError::to_string() const {
    // `kind()` is the variant's index, so the `Kind` enumerators must keep the order of the
    // variant's alternatives for each case to `std::get` the type it names. If the two orders
    // differ, the call throws `std::bad_variant_access`. For example, a missing nymea UUID prints
    // "Device info error: No UUID found in Nymea configuration".
    switch (kind()) {
        case Kind::DeviceInfo:
            return "Device info error: " + std::get<DeviceInfoError>(value_).to_string();
        case Kind::Jwt:
            return "JWT error: " + std::get<JwtError>(value_).to_string();
        case Kind::Api:
            return "API error: " + std::get<EnrollApiError>(value_).to_string();
        case Kind::Config:
            return "Configuration error: " + std::get<Config>(value_).text;
        case Kind::WriteError:
            return "Failed to write settings file: " + describe_error(std::get<Write>(value_).error);
    }
    return {};
}

std::string EnrollmentError::debug() const {
    // Puts the wrapper's kind name around the inner `debug` form, as in "Jwt(EmptyToken)".
    switch (kind()) {
        case Kind::DeviceInfo:
            return "DeviceInfo(" + std::get<DeviceInfoError>(value_).debug() + ")";
        case Kind::Jwt:
            return "Jwt(" + std::get<JwtError>(value_).debug() + ")";
        case Kind::Api:
            return "Api(" + std::get<EnrollApiError>(value_).debug() + ")";
        case Kind::Config:
            return "Config(" + json::debug_quoted(std::get<Config>(value_).text) + ")";
        case Kind::WriteError:
            return "WriteError(" + json::debug_quoted(describe_error(std::get<Write>(value_).error)) + ")";
    }
    return {};
}

}  // namespace vandrel::daemon::enrollment
