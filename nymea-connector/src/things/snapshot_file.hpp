#pragma once

// The things snapshot: which things were last reported to the cloud, under which asset
// identifier, carried across restarts in a JSON file.

#include "json/codec.hpp"
#include "json/reader.hpp"
#include "json/uuid.hpp"
#include "json/writer.hpp"
#include "nymea/thing.hpp"
#include "things/asset_identifier.hpp"

#include <boost/system/result.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vandrel::nymea {

struct StoredThing {
    json::Uuid id{};
    std::optional<std::string> name;
    json::Uuid thing_class_id{};
    Thing thing;
    // Set on every thing this daemon stores.
    std::optional<json::Uuid> nymea_gateway_asset_identifier;
    // Not stored: 0 for every entry read from the file, so the first refresh after a start
    // reports the things it finds again as changed.
    std::uint64_t fingerprint = 0;
};

using SnapshotMap = std::unordered_map<json::Uuid, StoredThing, UuidHash>;

struct ThingsSnapshot {
    SnapshotMap things;
};

// SipHash-1-3 with an all-zero key over the thing id, the presence of a name, the name and the
// class id: only these decide whether a thing counts as changed.
std::uint64_t thing_fingerprint(const Thing& thing);
// SipHash-c-d with the given 128-bit key (first eight bytes little-endian as k0).
std::uint64_t siphash(int c_rounds, int d_rounds, std::uint64_t k0, std::uint64_t k1, std::string_view data);

StoredThing make_stored_thing(Thing thing, const json::Uuid& asset_identifier);

// A strict reader of the whole file text.
json::Result<ThingsSnapshot> load_things_snapshot(std::string_view text);
// Pretty-printed, two spaces per level, members in thing-id order, no final line break.
std::string serialize_things_snapshot(const SnapshotMap& things);
}  // namespace vandrel::nymea

namespace vandrel::json {

// The thing inside a stored entry, in the snapshot file's own form.
struct SnapshotThingCodec {
    static Status read(TextReader& r, nymea::Thing& out);
    static void write(Writer& w, const nymea::Thing& thing) { nymea::write_thing(w, thing); }
};

// Thing id -> stored thing; each key must be a UUID text, and of a repeated key the later entry
// counts.
struct SnapshotMapCodec {
    static Status read(TextReader& r, nymea::SnapshotMap& out);
    static void write(Writer& w, const nymea::SnapshotMap& things);
};

template <>
struct RecordDesc<nymea::StoredThing> {
    using T = nymea::StoredThing;
    static constexpr std::string_view name = "StoredThing";
    static constexpr auto fields = std::make_tuple(
        field("id", &T::id), field("name", &T::name), field("thing_class_id", &T::thing_class_id),
        field<SnapshotThingCodec>("thing", &T::thing),
        field("nymea_gateway_asset_identifier", &T::nymea_gateway_asset_identifier));
};

template <>
struct RecordDesc<nymea::ThingsSnapshot> {
    using T = nymea::ThingsSnapshot;
    static constexpr std::string_view name = "ThingsSnapshot";
    static constexpr auto fields = std::make_tuple(field<SnapshotMapCodec>("things", &T::things));
};

}  // namespace vandrel::json
