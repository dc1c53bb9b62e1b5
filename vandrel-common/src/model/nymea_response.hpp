#pragma once

// The envelope of every message nymead sends (a reply or a notification) and its
// conversion into the message that carries it on to the cloud.

#include "json/codec.hpp"
#include "json/debug.hpp"
#include "model/nymea_id.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace vandrel::common {

struct OutboundMessage;

enum class NymeaResponseStatus : std::uint8_t { Success, Error, Unauthorized };

struct NymeaResponse {
    // nymead answers -1 when it could not read a request; the daemon's own ids and the
    // cloud's command ids run up to 4294967295, so both ranges are read.
    std::int64_t id = 0;
    std::optional<NymeaResponseStatus> status;
    std::optional<std::string> notification;
    std::optional<nlohmann::json> params;
    std::optional<std::string> error;

    friend bool operator==(const NymeaResponse&, const NymeaResponse&) = default;
};

// Reads the envelope's id: an integer from -2147483648 to 4294967295.
struct ResponseIdCodec {
    static constexpr std::string_view expected = "an integer from -2147483648 to 4294967295";
    static json::Status read(json::TextReader& r, std::int64_t& out);
    static json::Status read(nlohmann::json& v, std::int64_t& out);
    static void write(json::Writer& w, std::int64_t v) { w.i64(v); }
};

class NymeaIdError {
  public:
    enum class Kind { JsonParse, InvalidId, NegativeResponseId };

    static NymeaIdError json_parse(json::Error e) { return NymeaIdError(Kind::JsonParse, std::move(e), 0); }
    static NymeaIdError invalid_id(std::int64_t id) { return NymeaIdError(Kind::InvalidId, {}, id); }
    static NymeaIdError negative_response_id(std::int64_t id) {
        return NymeaIdError(Kind::NegativeResponseId, {}, id);
    }

    Kind kind() const { return kind_; }
    const json::Error& json_error() const { return json_error_; }
    std::int64_t id() const { return id_; }
    std::string to_string() const;

  private:
    NymeaIdError(Kind kind, json::Error e, std::int64_t id)
        : kind_(kind), json_error_(std::move(e)), id_(id) {}
    Kind kind_;
    json::Error json_error_;
    std::int64_t id_;
};

// Consumes the envelope: a notification becomes a NymeaNotification event, a reply a Nymea
// response; a negative id is logged and refused.
std::variant<OutboundMessage, NymeaIdError> nymea_response_into_result(NymeaResponse response);

}  // namespace vandrel::common

namespace vandrel::json {

template <>
struct EnumDesc<common::NymeaResponseStatus> {
    static constexpr std::string_view name = "NymeaResponseStatus";
    static constexpr std::array<std::string_view, 3> variants{"Success", "Error", "Unauthorized"};
    static constexpr std::array<std::string_view, 3> wire{"success", "error", "unauthorized"};
};

template <>
struct RecordDesc<common::NymeaResponse> {
    using R = common::NymeaResponse;
    static constexpr std::string_view name = "NymeaResponse";
    static constexpr auto fields = std::make_tuple(
        field<common::ResponseIdCodec>("id", &R::id),
        field<json::OptionalCodec<common::NymeaResponseStatus,
                                  json::TextEnumCodec<common::NymeaResponseStatus>>>("status", &R::status),
        field("notification", &R::notification), field("params", &R::params), field("error", &R::error));
};

}  // namespace vandrel::json

// Compiled once, in nymea_response.cpp. The daemon reads replies from text only; a file that reads
// one from a value tree compiles that reader itself (json/tree_codec.hpp).
VANDREL_JSON_RECORD_TEXT_READER(extern, vandrel::common::NymeaResponse);
VANDREL_JSON_RECORD_DEBUG(extern, vandrel::common::NymeaResponse);
