#pragma once

// The failures of enrollment: `JwtError` (the device token and the device UUID in it), `DeviceInfoError`
// (the device's configuration files), `EnrollApiError` (the HTTPS call), and `EnrollmentError` around them.
// Each has a fixed one-line text; an outer error prints the inner one inside its own text.

#include "json/error.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <variant>

namespace vandrel::daemon::enrollment {

// What the HTTP client reports: a description of its own, and whether a time limit ended the exchange.
struct HttpClientError {
    enum class Kind {
        InvalidRequest,  // a URL or header value that cannot be sent; nothing was sent
        Transport,       // name resolution, connection, TLS, protocol
        TimedOut,        // the connect or the total time limit ran out
        Cancelled,       // the daemon is stopping
        Body,            // the body could not be read, or was too large
        Decode,          // the body is no valid enrollment reply; `json` holds the reader's error
    };
    Kind kind = Kind::Transport;
    std::string text;
    json::Error json;

    std::string to_string() const;
    std::string debug() const;
};

class EnrollApiError {
  public:
    enum class Kind {
        RequestFailed,
        HttpError,
        ParseError,
        PasswordLost,
        BadRequest,
        DeviceNotFound,
        UuidMismatch,
        Unauthorized
    };

    EnrollApiError() : EnrollApiError(Kind::RequestFailed) {}
    static EnrollApiError request_failed(HttpClientError error) {
        return {Kind::RequestFailed, std::move(error)};
    }
    static EnrollApiError parse_error(HttpClientError error) { return {Kind::ParseError, std::move(error)}; }
    static EnrollApiError http_error(std::uint16_t status, std::string message) {
        return {Kind::HttpError, {}, status, std::move(message)};
    }
    static EnrollApiError bad_request(std::string text) { return {Kind::BadRequest, {}, 0, std::move(text)}; }
    static EnrollApiError of(Kind kind) { return {kind}; }

    Kind kind() const { return kind_; }
    std::uint16_t status() const { return status_; }
    const std::string& message() const { return message_; }
    const HttpClientError& client_error() const { return client_; }

    // "HTTP request failed: {}", "HTTP status {}: {}", ...
    std::string to_string() const;
    std::string debug() const;

  private:
    EnrollApiError(Kind kind, HttpClientError client = {}, std::uint16_t status = 0, std::string message = {})
        : kind_(kind), client_(std::move(client)), status_(status), message_(std::move(message)) {}

    Kind kind_;
    HttpClientError client_;
    std::uint16_t status_;
    std::string message_;
};

class JwtError {
  public:
    enum class Kind { DbusConnection, DbusCall, EmptyToken, DecodeError, JsonError, MissingSubject };

    JwtError() : JwtError(Kind::EmptyToken) {}
    static JwtError dbus_connection(std::string bus_error) {
        return {Kind::DbusConnection, std::move(bus_error)};
    }
    static JwtError dbus_call(std::string bus_error) { return {Kind::DbusCall, std::move(bus_error)}; }
    static JwtError decode_error(std::string text) { return {Kind::DecodeError, std::move(text)}; }
    static JwtError json_error(json::Error error) { return {Kind::JsonError, {}, std::move(error)}; }
    static JwtError of(Kind kind) { return {kind}; }

    Kind kind() const { return kind_; }
    // The bus error's or the decoding fault's text.
    const std::string& text() const { return text_; }
    const json::Error& json() const { return json_; }

    // "DBus connection failed: {}", ..., "JWT missing required 'sub' claim"
    std::string to_string() const;
    std::string debug() const;

  private:
    JwtError(Kind kind, std::string text = {}, json::Error json = {})
        : kind_(kind), text_(std::move(text)), json_(std::move(json)) {}

    Kind kind_;
    std::string text_;
    json::Error json_;
};

class DeviceInfoError {
  public:
    enum class Kind { FileRead, ParseError, NoMenderServerUrl, NoNymeaUuid };

    DeviceInfoError() : DeviceInfoError(Kind::NoNymeaUuid) {}
    static DeviceInfoError file_read(std::filesystem::path path, std::error_code source) {
        return {Kind::FileRead, std::move(path), {}, source};
    }
    static DeviceInfoError parse_error(std::filesystem::path path, std::string message) {
        return {Kind::ParseError, std::move(path), std::move(message)};
    }
    static DeviceInfoError of(Kind kind) { return {kind}; }

    Kind kind() const { return kind_; }
    const std::filesystem::path& path() const { return path_; }
    const std::string& message() const { return message_; }
    const std::error_code& source() const { return source_; }

    // "Failed to read file {}: {}", "Failed to parse {}: {}", ...
    std::string to_string() const;
    std::string debug() const;

  private:
    DeviceInfoError(Kind kind, std::filesystem::path path = {}, std::string message = {},
                    std::error_code source = {})
        : kind_(kind), path_(std::move(path)), message_(std::move(message)), source_(source) {}

    Kind kind_;
    std::filesystem::path path_;
    std::string message_;
    std::error_code source_;
};

class EnrollmentError {
  public:
    enum class Kind { DeviceInfo, Jwt, Api, Config, WriteError };

    EnrollmentError() = default;
    EnrollmentError(DeviceInfoError error) : value_(std::move(error)) {}
    EnrollmentError(JwtError error) : value_(std::move(error)) {}
    EnrollmentError(EnrollApiError error) : value_(std::move(error)) {}
    static EnrollmentError config(std::string text) { return EnrollmentError(Config{std::move(text)}); }
    static EnrollmentError write_error(std::error_code error) { return EnrollmentError(Write{error}); }

    Kind kind() const { return static_cast<Kind>(value_.index()); }
    const DeviceInfoError* device_info() const { return std::get_if<DeviceInfoError>(&value_); }
    const JwtError* jwt() const { return std::get_if<JwtError>(&value_); }
    const EnrollApiError* api() const { return std::get_if<EnrollApiError>(&value_); }

    // "Device info error: {}", "JWT error: {}", "API error: {}", "Configuration error: {}",
    // "Failed to write settings file: {}"
    std::string to_string() const;
    std::string debug() const;

  private:
    struct Config {
        std::string text;
    };
    struct Write {
        std::error_code error;
    };
    explicit EnrollmentError(Config config) : value_(std::move(config)) {}
    explicit EnrollmentError(Write write) : value_(write) {}

    std::variant<DeviceInfoError, JwtError, EnrollApiError, Config, Write> value_;
};

}  // namespace vandrel::daemon::enrollment
