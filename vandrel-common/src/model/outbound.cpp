/*
 * Turns an OutboundMessage into the compact JSON payload published to the cloud and into a log
 * form. Both walk the nested variants the same way: index() picks a name from a VariantNames
 * table, write_tagged wraps the payload as {"Name":payload} and debug_tagged as Name(payload).
 * Overloads of write_payload or debug_payload choose how each alternative is written, and any
 * other type falls back to its record description from the header. The macro lines at the end hold
 * the one definition of the record writers and debug printers that the header declares extern.
 */
#include "model/outbound.hpp"

#include "util/overloaded.hpp"

#include <array>
#include <string_view>

namespace vandrel::common {

namespace {

// One name table per enumeration with a payload, numbered like the alternatives of its
// variant. The JSON form writes a name as the one key of an object; the debug form prints it
// before the payload in parentheses.
template <class Variant>
struct VariantNames;

template <>
struct VariantNames<decltype(OutboundMessage::value)> {
    // Names are found by index(), so their order must follow the variant's alternatives; the size
    // check in variant_name_of catches a missing or extra name but not two swapped ones.
    static constexpr std::array<std::string_view, 4> names{"Telemetry", "Metric", "Event", "Response"};
};
template <>
struct VariantNames<decltype(TelemetryPayload::value)> {
    static constexpr std::array<std::string_view, 2> names{"AssetSnapshot", "MultiAssetSnapshot"};
};
template <>
struct VariantNames<decltype(EventPayload::value)> {
    static constexpr std::array<std::string_view, 3> names{"Claiming", "AssetChange", "NymeaNotification"};
};
template <>
struct VariantNames<decltype(ResponsePayload::value)> {
    static constexpr std::array<std::string_view, 3> names{"UpdateSettings", "InvokeCommand", "Nymea"};
};
template <>
struct VariantNames<decltype(outbound::NymeaResponse::value)> {
    static constexpr std::array<std::string_view, 2> names{"Ok", "Err"};
};

template <class Variant>
constexpr std::string_view variant_name_of(const Variant& v) {
    static_assert(VariantNames<Variant>::names.size() == std::variant_size_v<Variant>);
    return VariantNames<Variant>::names[v.index()];
}

// --- JSON ------------------------------------------------------------------------------

template <class Variant>
void write_tagged(json::Writer& w, const Variant& v);

template <class T>
void write_payload(json::Writer& w, const T& record) {
    json::write_record(w, record);
}

// A non-template exact match is chosen over the generic template, so a MultiAssetSnapshot is
// written as a bare JSON array of snapshots rather than through a record description.
void write_payload(json::Writer& w, const std::vector<AssetSnapshot>& snapshots) {
    json::Codec<std::vector<AssetSnapshot>>::write(w, snapshots);
}

// The payload is the optional text alone, not an object holding it.
void write_payload(json::Writer& w, const UpdateSettingsResponse& r) {
    json::Codec<std::optional<std::string>>::write(w, r.text);
}

void write_payload(json::Writer& w, const outbound::NymeaResponse::Ok& ok) {
    w.value(ok.value);
}

void write_payload(json::Writer& w, const outbound::NymeaResponse::Err& err) {
    w.string(err.text);
}

// Nests a second tagged value inside an object: the payload built by nymea_error with text "boom"
// comes out as {"Nymea":{"id":…,"value":{"Err":"boom"}}}. write_tagged is declared above so this
// overload can call it before its definition.
void write_payload(json::Writer& w, const outbound::NymeaResponse& r) {
    w.begin_object();
    w.key("id");
    json::Codec<NymeaId>::write(w, r.id);
    w.key("value");
    write_tagged(w, r.value);
    w.end_object();
}

// {"Name":payload}
template <class Variant>
void write_tagged(json::Writer& w, const Variant& v) {
    w.begin_object();
    w.key(variant_name_of(v));
    // Overload resolution runs per alternative; a payload type without its own overload goes to
    // write_record and so needs a RecordDesc.
    std::visit([&](const auto& payload) { write_payload(w, payload); }, v);
    w.end_object();
}

// --- debug form ------------------------------------------------------------------------

template <class Variant>
void debug_tagged(std::string& out, const Variant& v);

template <class T>
void debug_payload(std::string& out, const T& record) {
    json::append_debug(out, record);
}

void debug_payload(std::string& out, const UpdateSettingsResponse& r) {
    json::append_debug(out, r.text);
}

void debug_payload(std::string& out, const outbound::NymeaResponse::Ok& ok) {
    json::append_debug(out, ok.value);
}

void debug_payload(std::string& out, const outbound::NymeaResponse::Err& err) {
    json::append_debug(out, err.text);
}

void debug_payload(std::string& out, const outbound::NymeaResponse& r) {
    out += "NymeaResponse { id: ";
    json::append_debug(out, r.id);
    out += ", value: ";
    debug_tagged(out, r.value);
    out += " }";
}

// Name(payload)
template <class Variant>
void debug_tagged(std::string& out, const Variant& v) {
    out += variant_name_of(v);
    out += '(';
    std::visit([&](const auto& payload) { debug_payload(out, payload); }, v);
    out += ')';
}

}  // namespace

void serialize_asset_snapshot(json::Writer& writer, const AssetSnapshot& snapshot) {
    json::write_record(writer, snapshot);
}

json::Result<std::string> serialize_outbound_payload(const OutboundMessage& message) {
    json::Writer w(json::Layout::cloud());
    // The kind selects the topic and is not written: each payload stands alone.
    std::visit(
        util::Overloaded{[&](const TelemetryPayload& t) { write_tagged(w, t.value); },
                         [&](const Metric& m) { json::write_record(w, m); },
                         [&](const Box<EventPayload>& e) { write_tagged(w, e->value); },
                         [&](const OutboundMessage::Response& r) { write_tagged(w, r.payload.value); }},
        message.value);
    // The writes return nothing, so a value with no JSON form is reported only here, through the
    // result of finish.
    return w.finish();
}

std::string outbound_debug(const OutboundMessage& message) {
    std::string out;
    // Unlike the JSON form, the message kind is printed around the payload; a failed command from
    // nymea_error shows as Response((Nymea(NymeaResponse { id: …, value: Err(…) }), …)).
    out += variant_name_of(message.value);
    out += '(';
    std::visit(util::Overloaded{[&](const TelemetryPayload& t) { debug_tagged(out, t.value); },
                                [&](const Metric& m) { json::append_debug(out, m); },
                                [&](const Box<EventPayload>& e) { debug_tagged(out, e->value); },
                                [&](const OutboundMessage::Response& r) {
                                    // The extra parentheses print a response as a pair of its
                                    // payload and the id it answers.
                                    out += '(';
                                    debug_tagged(out, r.payload.value);
                                    out += ", ";
                                    json::append_debug(out, r.id);
                                    out += ')';
                                }},
               message.value);
    out += ')';
    return out;
}

}  // namespace vandrel::common

// The empty first argument makes these the definitions behind the extern declarations in the
// header; a record declared there without its two lines here leaves those functions undefined at
// link time.
VANDREL_JSON_RECORD_WRITER(, vandrel::common::Measurement);
VANDREL_JSON_RECORD_DEBUG(, vandrel::common::Measurement);
VANDREL_JSON_RECORD_WRITER(, vandrel::common::AssetSnapshot);
VANDREL_JSON_RECORD_DEBUG(, vandrel::common::AssetSnapshot);
VANDREL_JSON_RECORD_WRITER(, vandrel::common::Metric);
VANDREL_JSON_RECORD_DEBUG(, vandrel::common::Metric);
VANDREL_JSON_RECORD_WRITER(, vandrel::common::ClaimingEvent);
VANDREL_JSON_RECORD_DEBUG(, vandrel::common::ClaimingEvent);
VANDREL_JSON_RECORD_WRITER(, vandrel::common::AssetChangeEvent);
VANDREL_JSON_RECORD_DEBUG(, vandrel::common::AssetChangeEvent);
VANDREL_JSON_RECORD_WRITER(, vandrel::common::NymeaNotification);
VANDREL_JSON_RECORD_DEBUG(, vandrel::common::NymeaNotification);
VANDREL_JSON_RECORD_WRITER(, vandrel::common::InvokeCommandResponse);
VANDREL_JSON_RECORD_DEBUG(, vandrel::common::InvokeCommandResponse);
