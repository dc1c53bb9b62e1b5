#pragma once

// Everything the daemon sends to the cloud. The kind of a message selects its topic and
// delivery level and is not written into the payload.

#include "json/codec.hpp"
#include "json/debug.hpp"
#include "model/asset.hpp"
#include "model/asset_kind.hpp"
#include "model/box.hpp"
#include "model/datetime.hpp"
#include "model/debug_forms.hpp"
#include "model/nymea_id.hpp"
#include "model/quantity.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace vandrel::common {

struct Measurement {
    json::Uuid signal_id{};
    std::optional<std::string> name;
    SignalKind kind{};
    Quantity quantity;
};

struct AssetSnapshot {
    json::Uuid asset_uuid{};
    DateTime timestamp{};
    std::vector<Measurement> measurements;
    std::optional<std::vector<std::string>> interfaces;
};

struct TelemetryPayload {
    // AssetSnapshot, or MultiAssetSnapshot (a list of them).
    std::variant<AssetSnapshot, std::vector<AssetSnapshot>> value;
};

struct Metric {
    double cpu_load = 0.0;
    std::optional<double> cpu_temp;
};

struct ClaimingEvent {
    std::string code_challenge;
};

enum class AssetChangeType : std::uint8_t { Created, Updated, Deleted };

struct AssetChangeEvent {
    AssetChangeType change_type{};
    Asset asset;
};

struct NymeaNotification {
    NymeaId id;
    std::string notification;
    nlohmann::json params;
};

struct EventPayload {
    std::variant<ClaimingEvent, AssetChangeEvent, NymeaNotification> value;
};

struct InvokeCommandResponse {
    std::optional<std::string> display_message;
    std::optional<std::string> error;
};

namespace outbound {

// The reply record of the cloud model; it shares its name with the envelope read from
// nymead, hence its own namespace.
struct NymeaResponse {
    struct Ok {
        nlohmann::json value;
    };
    struct Err {
        std::string text;
    };
    NymeaId id;
    std::variant<Ok, Err> value;
};

}  // namespace outbound

struct UpdateSettingsResponse {
    std::optional<std::string> text;
};

struct ResponsePayload {
    std::variant<UpdateSettingsResponse, InvokeCommandResponse, outbound::NymeaResponse> value;
};

struct OutboundMessage {
    enum class Kind { Telemetry, Metric, Event, Response };
    struct Response {
        ResponsePayload payload;
        // The command this answers; it picks the response route and is not written.
        NymeaId id;
    };

    // An event (an asset change holds a whole asset) sits in its own allocation, so that
    // telemetry and responses, the common messages, stay small. A variant built from an
    // EventPayload boxes it on the way.
    std::variant<TelemetryPayload, Metric, Box<EventPayload>, Response> value;

    Kind kind() const { return static_cast<Kind>(value.index()); }

    // The payload of each kind, or null for a message of another kind.
    const TelemetryPayload* telemetry_payload() const { return std::get_if<TelemetryPayload>(&value); }
    const Metric* metric() const { return std::get_if<Metric>(&value); }
    const EventPayload* event_payload() const {
        const auto* box = std::get_if<Box<EventPayload>>(&value);
        return box != nullptr ? &box->get() : nullptr;
    }
    const Response* response() const { return std::get_if<Response>(&value); }

    static OutboundMessage telemetry(AssetSnapshot snapshot) {
        return {TelemetryPayload{std::move(snapshot)}};
    }
    static OutboundMessage event(EventPayload payload) { return {Box<EventPayload>(std::move(payload))}; }
    static OutboundMessage response(ResponsePayload payload, NymeaId id) {
        return {Response{std::move(payload), id}};
    }
    // A failed cloud command: the command's id stands both in the record and in the pair.
    static OutboundMessage nymea_error(NymeaId id, std::string text) {
        return response(
            ResponsePayload{outbound::NymeaResponse{id, outbound::NymeaResponse::Err{std::move(text)}}}, id);
    }
};

// The compact JSON payload; fails only for a value that has no JSON form (a quantity in a
// unit the cloud does not take), in which case nothing is published.
json::Result<std::string> serialize_outbound_payload(const OutboundMessage& message);
void serialize_asset_snapshot(json::Writer& writer, const AssetSnapshot& snapshot);

std::string outbound_debug(const OutboundMessage& message);

}  // namespace vandrel::common

namespace vandrel::json {

template <>
struct Codec<common::DateTime> {
    static void write(Writer& w, const common::DateTime& t) {
        char text[common::kDateTimeTextCapacity];
        w.string({text, common::format_rfc3339(text, t)});
    }
};

template <>
struct EnumDesc<common::AssetChangeType> {
    static constexpr std::string_view name = "AssetChangeType";
    static constexpr std::array<std::string_view, 3> variants{"Created", "Updated", "Deleted"};
    static constexpr auto wire = variants;
};

template <>
struct RecordDesc<common::Measurement> {
    using R = common::Measurement;
    static constexpr std::string_view name = "Measurement";
    static constexpr auto fields =
        std::make_tuple(field("signal_id", &R::signal_id), field("name", &R::name, kSkipIfNone),
                        field("kind", &R::kind), field("quantity", &R::quantity));
};

template <>
struct RecordDesc<common::AssetSnapshot> {
    using R = common::AssetSnapshot;
    static constexpr std::string_view name = "AssetSnapshot";
    static constexpr auto fields = std::make_tuple(
        field("asset_uuid", &R::asset_uuid), field("timestamp", &R::timestamp),
        field("measurements", &R::measurements), field("interfaces", &R::interfaces, kSkipIfNone));
};

template <>
struct RecordDesc<common::Metric> {
    using R = common::Metric;
    static constexpr std::string_view name = "Metric";
    static constexpr auto fields =
        std::make_tuple(field("cpu_load", &R::cpu_load), field("cpu_temp", &R::cpu_temp));
};

template <>
struct RecordDesc<common::ClaimingEvent> {
    using R = common::ClaimingEvent;
    static constexpr std::string_view name = "ClaimingEvent";
    static constexpr auto fields = std::make_tuple(field("code_challenge", &R::code_challenge));
};

template <>
struct RecordDesc<common::AssetChangeEvent> {
    using R = common::AssetChangeEvent;
    static constexpr std::string_view name = "AssetChangeEvent";
    static constexpr auto fields =
        std::make_tuple(field("change_type", &R::change_type), field("asset", &R::asset));
};

template <>
struct RecordDesc<common::NymeaNotification> {
    using R = common::NymeaNotification;
    static constexpr std::string_view name = "NymeaNotification";
    static constexpr auto fields = std::make_tuple(
        field("id", &R::id), field("notification", &R::notification), field("params", &R::params));
};

template <>
struct RecordDesc<common::InvokeCommandResponse> {
    using R = common::InvokeCommandResponse;
    static constexpr std::string_view name = "InvokeCommandResponse";
    static constexpr auto fields =
        std::make_tuple(field("display_message", &R::display_message), field("error", &R::error));
};

}  // namespace vandrel::json

// Compiled once, in outbound.cpp.
VANDREL_JSON_RECORD_WRITER(extern, vandrel::common::Measurement);
VANDREL_JSON_RECORD_DEBUG(extern, vandrel::common::Measurement);
VANDREL_JSON_RECORD_WRITER(extern, vandrel::common::AssetSnapshot);
VANDREL_JSON_RECORD_DEBUG(extern, vandrel::common::AssetSnapshot);
VANDREL_JSON_RECORD_WRITER(extern, vandrel::common::Metric);
VANDREL_JSON_RECORD_DEBUG(extern, vandrel::common::Metric);
VANDREL_JSON_RECORD_WRITER(extern, vandrel::common::ClaimingEvent);
VANDREL_JSON_RECORD_DEBUG(extern, vandrel::common::ClaimingEvent);
VANDREL_JSON_RECORD_WRITER(extern, vandrel::common::AssetChangeEvent);
VANDREL_JSON_RECORD_DEBUG(extern, vandrel::common::AssetChangeEvent);
VANDREL_JSON_RECORD_WRITER(extern, vandrel::common::NymeaNotification);
VANDREL_JSON_RECORD_DEBUG(extern, vandrel::common::NymeaNotification);
VANDREL_JSON_RECORD_WRITER(extern, vandrel::common::InvokeCommandResponse);
VANDREL_JSON_RECORD_DEBUG(extern, vandrel::common::InvokeCommandResponse);
