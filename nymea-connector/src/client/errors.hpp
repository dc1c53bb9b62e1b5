#pragma once

// The one error type of the nymea client. Its display text reaches the log and, inside error replies, the
// cloud, so the texts below are part of what the cloud receives.

#include "json/error.hpp"
#include "model/nymea_response.hpp"

#include <boost/assert/source_location.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <nlohmann/json.hpp>

#include <string>
#include <variant>

namespace vandrel::nymea {

class InvalidRequestError {
  public:
    enum class Kind { InvalidParams, ParamsDeserialization };

    // Only for result types that need a default.
    InvalidRequestError() : payload_(InvalidParams{}) {}

    static InvalidRequestError invalid_params(std::string method, nlohmann::json params);
    static InvalidRequestError params_deserialization(json::Error error);

    Kind kind() const { return static_cast<Kind>(payload_.index()); }
    // "Invalid RPC Request parameters (not a string->value map): {method}:{params}"
    std::string to_string() const;
    // InvalidParams("method", Array [..]) or ParamsDeserialization(Error(..))
    std::string debug() const;

  private:
    struct InvalidParams {
        std::string method;
        nlohmann::json params;
    };
    explicit InvalidRequestError(std::variant<InvalidParams, json::Error> payload)
        : payload_(std::move(payload)) {}
    std::variant<InvalidParams, json::Error> payload_;
};

class NymeaClientError {
  public:
    enum class Kind {
        Io,
        JsonError,
        Timeout,
        Disconnected,
        Response,
        InvalidRequest,
        QueueSendError,
        SendError,
        Other
    };

    // Only for result types that need a default; an `Other` error without text.
    NymeaClientError() : kind_(Kind::Other), payload_(std::string()) {}

    static NymeaClientError io(boost::system::error_code error);
    // An I/O failure that has a text but no system error code (an address that does not parse).
    static NymeaClientError io(std::string text);
    static NymeaClientError json_error(json::Error error);
    static NymeaClientError timeout();
    static NymeaClientError disconnected();
    static NymeaClientError response(common::NymeaResponse response);
    static NymeaClientError invalid_request(InvalidRequestError error);
    static NymeaClientError queue_send_error(std::string text);
    // A send on an async channel failed because its receiver is gone.
    static NymeaClientError send_error();
    static NymeaClientError other(std::string text);

    Kind kind() const { return kind_; }
    // The reply a `Response` error carries; null for every other kind.
    const common::NymeaResponse* response() const { return std::get_if<common::NymeaResponse>(&payload_); }
    // The text of an `Io` error without its prefix (the connection's log prints it so); empty for every other
    // kind.
    std::string io_text() const;
    std::string to_string() const;
    std::string debug() const;

  private:
    struct IoFailure {
        boost::system::error_code code;
        std::string text;
    };
    using Payload = std::variant<std::monostate, IoFailure, json::Error, common::NymeaResponse,
                                 InvalidRequestError, std::string>;

    NymeaClientError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

    Kind kind_;
    Payload payload_;
};

[[noreturn]] void throw_exception_from_error(const InvalidRequestError& error,
                                             const boost::source_location& loc);
[[noreturn]] void throw_exception_from_error(const NymeaClientError& error,
                                             const boost::source_location& loc);

template <class T>
using ClientResult = boost::system::result<T, NymeaClientError>;

}  // namespace vandrel::nymea
