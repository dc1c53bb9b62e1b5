/*
 * Gives both kind enumerations their debug names from the enum descriptors, and writes a signal
 * kind under the key "kind" through the json codec.
 */
#include "model/asset_kind.hpp"

#include "json/codec.hpp"

namespace vandrel::common {

std::string_view debug_name(AssetKind kind) {
    return json::variant_name(kind);
}

std::string_view debug_name(SignalKind kind) {
    return json::variant_name(kind);
}

void serialize_signal_kind(json::Writer& writer, SignalKind kind) {
    writer.key("kind");
    json::Codec<SignalKind>::write(writer, kind);
}

}  // namespace vandrel::common
