/*
 * Builds and formats the two error types of the nymea client. Each factory of `NymeaClientError`
 * pairs a `Kind` with the payload that kind reads back, so `to_string` and `debug` can pick the
 * payload with `std::get` by kind alone. `InvalidRequestError` has no separate kind field: its
 * kind is the index of the variant it holds. `to_string` gives the human text, and `debug` gives a
 * structured form for logs. The two `throw_exception_from_error` overloads let
 * `boost::system::result` throw these errors as `std::runtime_error` when `value()` is read from a
 * failed result.
 */
#include "client/errors.hpp"

#include "json/debug.hpp"
#include "json/writer.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace vandrel::nymea {

namespace {

// The compact writer is tried first. If `finish` yields nothing, nlohmann's own `dump` still gives
// the params a one-line text, so the message is never left without them.
std::string compact_json(const nlohmann::json& value) {
    json::Writer writer(json::Layout::compact());
    writer.value(value);
    auto text = writer.finish();
    return text ? std::move(*text) : value.dump();
}

}  // namespace

InvalidRequestError InvalidRequestError::invalid_params(std::string method, nlohmann::json params) {
    return InvalidRequestError(InvalidParams{std::move(method), std::move(params)});
}

InvalidRequestError InvalidRequestError::params_deserialization(json::Error error) {
    return InvalidRequestError(std::move(error));
}

std::string InvalidRequestError::to_string() const {
    // A default-constructed error holds an empty `InvalidParams`. It takes this branch and prints
    // an empty method followed by the text of a null JSON value.
    if (const auto* invalid = std::get_if<InvalidParams>(&payload_)) {
        return fmt::format("Invalid RPC Request parameters (not a string->value map): {}:{}", invalid->method,
                           compact_json(invalid->params));
    }
    return fmt::format("Invalid RPC Request parameters, could not deserialize: {}",
                       std::get<json::Error>(payload_).to_string());
}

std::string InvalidRequestError::debug() const {
    if (const auto* invalid = std::get_if<InvalidParams>(&payload_)) {
        return fmt::format("InvalidParams({}, {})", json::debug_quoted(invalid->method),
                           json::debug_text(invalid->params));
    }
    return fmt::format("ParamsDeserialization({})", std::get<json::Error>(payload_).debug());
}

// The system message is captured at construction, so `io_text` and `to_string` later need no error
// code to produce text.
NymeaClientError NymeaClientError::io(boost::system::error_code error) {
    return {Kind::Io, IoFailure{error, error.message()}};
}

NymeaClientError NymeaClientError::io(std::string text) {
    // The error code stays default (value 0). `debug` uses that to print the `Custom` form rather
    // than the `Os` form.
    return {Kind::Io, IoFailure{{}, std::move(text)}};
}

NymeaClientError NymeaClientError::json_error(json::Error error) {
    return {Kind::JsonError, std::move(error)};
}

NymeaClientError NymeaClientError::timeout() {
    return {Kind::Timeout, std::monostate{}};
}

NymeaClientError NymeaClientError::disconnected() {
    return {Kind::Disconnected, std::monostate{}};
}

NymeaClientError NymeaClientError::response(common::NymeaResponse response) {
    return {Kind::Response, std::move(response)};
}

NymeaClientError NymeaClientError::invalid_request(InvalidRequestError error) {
    return {Kind::InvalidRequest, std::move(error)};
}

NymeaClientError NymeaClientError::queue_send_error(std::string text) {
    return {Kind::QueueSendError, std::move(text)};
}

NymeaClientError NymeaClientError::send_error() {
    return {Kind::SendError, std::monostate{}};
}

NymeaClientError NymeaClientError::other(std::string text) {
    return {Kind::Other, std::move(text)};
}

// Returns the bare text with no "IO Error: " prefix, for callers that add their own wording.
std::string NymeaClientError::io_text() const {
    const auto* failure = std::get_if<IoFailure>(&payload_);
    return failure != nullptr ? failure->text : std::string();
}

std::string NymeaClientError::to_string() const {
    // Each case reads the payload alternative its factory stored. A mismatch between kind and
    // payload would make `std::get` throw `bad_variant_access`.
    switch (kind_) {
        case Kind::Io:
            return fmt::format("IO Error: {}", std::get<IoFailure>(payload_).text);
        case Kind::JsonError:
            return fmt::format("vandrel-json JSON Error: {}", std::get<json::Error>(payload_).to_string());
        case Kind::Timeout:
            return "Writing/Reading with Nyeam Timeout";
        case Kind::Disconnected:
            return "Request failed: nymea disconnected";
        case Kind::Response:
            return fmt::format("Response Error: {}",
                               json::debug_text(std::get<common::NymeaResponse>(payload_)));
        case Kind::InvalidRequest:
            return fmt::format("Invalid Request: {}", std::get<InvalidRequestError>(payload_).to_string());
        case Kind::QueueSendError:
            return fmt::format("write queue sending issue, all receivers are dropped: {}",
                               std::get<std::string>(payload_));
        case Kind::SendError:
            return "vandrel-async channel sending issue, all receivers are dropped: channel closed";
        case Kind::Other:
            // `Other` leaves the switch and is handled by the return below. A default-constructed
            // error lands there with an empty string, giving "Other Error: ".
            break;
    }
    return fmt::format("Other Error: {}", std::get<std::string>(payload_));
}

std::string NymeaClientError::debug() const {
    switch (kind_) {
        case Kind::Io: {
            const auto& failure = std::get<IoFailure>(payload_);
            // An empty `error_code` marks an error built from text alone. For example, `io("bad
            // address")` prints `Io(Custom { message: "bad address" })`.
            if (!failure.code) {
                return fmt::format("Io(Custom {{ message: {} }})", json::debug_quoted(failure.text));
            }
            return fmt::format("Io(Os {{ code: {}, category: {}, message: {} }})", failure.code.value(),
                               json::debug_quoted(failure.code.category().name()),
                               json::debug_quoted(failure.text));
        }
        case Kind::JsonError:
            return fmt::format("JsonError({})", std::get<json::Error>(payload_).debug());
        case Kind::Timeout:
            return "Timeout";
        case Kind::Disconnected:
            return "Disconnected";
        case Kind::Response:
            return fmt::format("Response({})", json::debug_text(std::get<common::NymeaResponse>(payload_)));
        case Kind::InvalidRequest:
            return fmt::format("InvalidRequest({})", std::get<InvalidRequestError>(payload_).debug());
        case Kind::QueueSendError:
            return fmt::format("QueueSendError({})", json::debug_quoted(std::get<std::string>(payload_)));
        case Kind::SendError:
            return "SendError(SendError { .. })";
        case Kind::Other:
            break;
    }
    return fmt::format("Other({})", json::debug_quoted(std::get<std::string>(payload_)));
}

// `boost::system::result` finds this overload by argument-dependent lookup when `value()` is
// called on a failed `ClientResult`. The source location is ignored, and only the display text
// goes into the exception.
void throw_exception_from_error(const InvalidRequestError& error, const boost::source_location&) {
    throw std::runtime_error(error.to_string());
}

void throw_exception_from_error(const NymeaClientError& error, const boost::source_location&) {
    throw std::runtime_error(error.to_string());
}

}  // namespace vandrel::nymea
