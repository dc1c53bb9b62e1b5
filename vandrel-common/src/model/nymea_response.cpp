/*
 * Reads the id of a nymead envelope and converts a decoded envelope into the outbound message for
 * the cloud. Both ResponseIdCodec readers funnel through id_from_number, so text and value-tree
 * input accept and refuse the same numbers. nymea_response_into_result refuses negative ids and
 * sends a notification on as an event. Any other envelope becomes a response carrying either
 * params or an error text.
 */
#include "model/nymea_response.hpp"

#include "log/log.hpp"
#include "model/outbound.hpp"

#include <fmt/format.h>

namespace vandrel::common {

namespace {

// The bounds of the expected text: the negative half of a signed 32-bit id and the full unsigned
// 32-bit range.
constexpr std::int64_t kMinId = -2147483648LL;
constexpr std::int64_t kMaxId = 4294967295LL;

json::Status id_from_number(const json::Number& n, std::int64_t& out) {
    using K = json::Number::Kind;
    // A number read as Float is a type error rather than a range error, whatever its value.
    if (n.kind == K::Float) {
        return json::invalid_type(json::describe(n), ResponseIdCodec::expected);
    }
    // Out-of-range integers are value errors. For example, 4294967296 is refused, while -1 and
    // 4294967295 are accepted.
    if ((n.kind == K::Unsigned && n.u > static_cast<std::uint64_t>(kMaxId)) ||
        (n.kind == K::Signed && n.i < kMinId)) {
        return json::invalid_value(json::describe(n), ResponseIdCodec::expected);
    }
    out = n.kind == K::Unsigned ? static_cast<std::int64_t>(n.u) : n.i;
    return {};
}

}  // namespace

json::Status ResponseIdCodec::read(json::TextReader& r, std::int64_t& out) {
    auto n = r.read_number(expected);
    if (!n)
        return n.error();
    if (auto st = id_from_number(*n, out); !st)
        return r.fix(st.error());
    return {};
}

json::Status ResponseIdCodec::read(nlohmann::json& v, std::int64_t& out) {
    if (!json::is_number(v))
        return json::invalid_type(json::describe(v), expected);
    return id_from_number(json::number_of(v), out);
}

std::string NymeaIdError::to_string() const {
    switch (kind_) {
        case Kind::JsonParse:
            return fmt::format("Error parsing the json slice: {}", json_error_.to_string());
        case Kind::InvalidId:
            return fmt::format("Invalid Nymea ID: {}", id_);
        case Kind::NegativeResponseId:
            break;
    }
    // NegativeResponseId breaks out of the switch to reach this return, and so would any kind
    // outside the enumerators.
    return fmt::format("Negative response ID: {}", id_);
}

std::variant<OutboundMessage, NymeaIdError> nymea_response_into_result(NymeaResponse response) {
    // This catches the -1 that nymead answers for a request it could not read.
    if (response.id < 0) {
        log::warn("vandrel_common", "Skipping Nymea response with negative ID {}: {}", response.id,
                  json::debug_text(response.error));
        return NymeaIdError::negative_response_id(response.id);
    }
    // After the sign check the id is between 0 and 4294967295, so it fits a uint32_t exactly.
    NymeaId id{static_cast<std::uint32_t>(response.id)};
    // The notification is checked before the status, so an envelope with a notification becomes an
    // event whatever its status says. Missing params become a null value.
    if (response.notification) {
        return OutboundMessage::event(EventPayload{
            NymeaNotification{id, std::move(*response.notification),
                              response.params ? std::move(*response.params) : nlohmann::json()}});
    }
    outbound::NymeaResponse reply{id, outbound::NymeaResponse::Ok{}};
    // A missing status is treated as Error. With no error text that gives "Unknown error".
    // Unauthorized with no text gives "Unauthorized access: " with nothing after it.
    switch (response.status.value_or(NymeaResponseStatus::Error)) {
        case NymeaResponseStatus::Success:
            reply.value =
                outbound::NymeaResponse::Ok{response.params ? std::move(*response.params) : nlohmann::json()};
            break;
        case NymeaResponseStatus::Unauthorized:
            reply.value = outbound::NymeaResponse::Err{"Unauthorized access: " + response.error.value_or("")};
            break;
        case NymeaResponseStatus::Error:
            reply.value = outbound::NymeaResponse::Err{response.error.value_or("Unknown error")};
            break;
    }
    // The id goes both inside the reply and as the routing id of the outbound message.
    return OutboundMessage::response(ResponsePayload{std::move(reply)}, id);
}

}  // namespace vandrel::common

VANDREL_JSON_RECORD_TEXT_READER(, vandrel::common::NymeaResponse);
VANDREL_JSON_RECORD_DEBUG(, vandrel::common::NymeaResponse);
