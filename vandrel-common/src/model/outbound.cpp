#include "model/outbound.hpp"

namespace vandrel::common {

namespace {

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

void write_event(json::Writer& w, const EventPayload& event) {
    w.begin_object();
    std::visit(Overloaded{[&](const ClaimingEvent& e) {
                              w.key("Claiming");
                              json::write_record(w, e);
                          },
                          [&](const AssetChangeEvent& e) {
                              w.key("AssetChange");
                              json::write_record(w, e);
                          },
                          [&](const NymeaNotification& e) {
                              w.key("NymeaNotification");
                              json::write_record(w, e);
                          }},
               event.value);
    w.end_object();
}

void write_response(json::Writer& w, const ResponsePayload& response) {
    w.begin_object();
    std::visit(Overloaded{[&](const UpdateSettingsResponse& r) {
                              w.key("UpdateSettings");
                              json::Codec<std::optional<std::string>>::write(w, r.text);
                          },
                          [&](const InvokeCommandResponse& r) {
                              w.key("InvokeCommand");
                              json::write_record(w, r);
                          },
                          [&](const outbound::NymeaResponse& r) {
                              w.key("Nymea");
                              w.begin_object();
                              w.key("id");
                              w.u64(r.id.value);
                              w.key("value");
                              w.begin_object();
                              if (const auto* ok = std::get_if<outbound::NymeaResponse::Ok>(&r.value)) {
                                  w.key("Ok");
                                  w.value(ok->value);
                              } else {
                                  w.key("Err");
                                  w.string(std::get<outbound::NymeaResponse::Err>(r.value).text);
                              }
                              w.end_object();
                              w.end_object();
                          }},
               response.value);
    w.end_object();
}

void debug_event(std::string& out, const EventPayload& event) {
    std::visit(Overloaded{[&](const ClaimingEvent& e) {
                              out += "Claiming(";
                              json::append_debug(out, e);
                          },
                          [&](const AssetChangeEvent& e) {
                              out += "AssetChange(";
                              json::append_debug(out, e);
                          },
                          [&](const NymeaNotification& e) {
                              out += "NymeaNotification(";
                              json::append_debug(out, e);
                          }},
               event.value);
    out += ')';
}

void debug_response(std::string& out, const ResponsePayload& response) {
    std::visit(Overloaded{[&](const UpdateSettingsResponse& r) {
                              out += "UpdateSettings(";
                              json::append_debug(out, r.text);
                          },
                          [&](const InvokeCommandResponse& r) {
                              out += "InvokeCommand(";
                              json::append_debug(out, r);
                          },
                          [&](const outbound::NymeaResponse& r) {
                              out += "Nymea(NymeaResponse { id: ";
                              json::append_debug(out, r.id);
                              out += ", value: ";
                              if (const auto* ok = std::get_if<outbound::NymeaResponse::Ok>(&r.value)) {
                                  out += "Ok(";
                                  json::append_debug(out, ok->value);
                              } else {
                                  out += "Err(";
                                  json::append_debug(out,
                                                     std::get<outbound::NymeaResponse::Err>(r.value).text);
                              }
                              out += ") }";
                          }},
               response.value);
    out += ')';
}

}  // namespace

void serialize_asset_snapshot(json::Writer& writer, const AssetSnapshot& snapshot) {
    json::write_record(writer, snapshot);
}

json::Result<std::string> serialize_outbound_payload(const OutboundMessage& message) {
    json::Writer w(json::Layout::cloud());
    std::visit(Overloaded{[&](const TelemetryPayload& t) {
                              w.begin_object();
                              if (const auto* one = std::get_if<AssetSnapshot>(&t.value)) {
                                  w.key("AssetSnapshot");
                                  serialize_asset_snapshot(w, *one);
                              } else {
                                  w.key("MultiAssetSnapshot");
                                  w.begin_array();
                                  for (const auto& s : std::get<std::vector<AssetSnapshot>>(t.value)) {
                                      serialize_asset_snapshot(w, s);
                                  }
                                  w.end_array();
                              }
                              w.end_object();
                          },
                          [&](const Metric& m) { json::write_record(w, m); },
                          [&](const EventPayload& e) { write_event(w, e); },
                          [&](const OutboundMessage::Response& r) { write_response(w, r.payload); }},
               message.value);
    return w.finish();
}

std::string outbound_debug(const OutboundMessage& message) {
    std::string out;
    std::visit(Overloaded{[&](const TelemetryPayload& t) {
                              out += "Telemetry(";
                              if (const auto* one = std::get_if<AssetSnapshot>(&t.value)) {
                                  out += "AssetSnapshot(";
                                  json::append_debug(out, *one);
                              } else {
                                  out += "MultiAssetSnapshot(";
                                  json::append_debug(out, std::get<std::vector<AssetSnapshot>>(t.value));
                              }
                              out += ')';
                          },
                          [&](const Metric& m) {
                              out += "Metric(";
                              json::append_debug(out, m);
                          },
                          [&](const EventPayload& e) {
                              out += "Event(";
                              debug_event(out, e);
                          },
                          [&](const OutboundMessage::Response& r) {
                              out += "Response((";
                              debug_response(out, r.payload);
                              out += ", ";
                              json::append_debug(out, r.id);
                              out += ')';
                          }},
               message.value);
    out += ')';
    return out;
}

}  // namespace vandrel::common
