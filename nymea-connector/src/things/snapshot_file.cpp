/*
 * Computes the fingerprint that tells whether a thing changed, builds stored snapshot entries, and
 * reads and writes the snapshot JSON. The fingerprint is SipHash over a byte message assembled
 * from the thing's id, name and class id. The map codec reads entries keyed by UUID text through
 * the StoredThing record description and writes them sorted by id.
 */
#include "things/snapshot_file.hpp"

#include <algorithm>
#include <vector>

namespace vandrel::nymea {

namespace {

std::uint64_t rotl(std::uint64_t x, int b) {
    return (x << b) | (x >> (64 - b));
}

struct SipState {
    std::uint64_t v0, v1, v2, v3;

    // One SipRound: the add-rotate-xor steps over the four state words.
    void round() {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    }
    void compress(std::uint64_t m, int rounds) {
        v3 ^= m;
        for (int i = 0; i < rounds; ++i) {
            round();
        }
        v0 ^= m;
    }
};

// Reads n bytes, n at most 8, as a little-endian word whatever the host byte order; n of 0 gives
// 0.
std::uint64_t load_le(const unsigned char* p, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) {
        v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    }
    return v;
}

// Writes all eight bytes lowest first, so the message bytes are the same on every host.
void append_le(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) {
        out += static_cast<char>((v >> (8 * i)) & 0xff);
    }
}

void append_uuid_bytes(std::string& out, const json::Uuid& id) {
    out.append(reinterpret_cast<const char*>(id.data), id.size());
}

}  // namespace

std::uint64_t siphash(int c_rounds, int d_rounds, std::uint64_t k0, std::uint64_t k1, std::string_view data) {
    SipState s{0x736f6d6570736575ULL ^ k0, 0x646f72616e646f6dULL ^ k1, 0x6c7967656e657261ULL ^ k0,
               0x7465646279746573ULL ^ k1};
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    // The largest multiple of 8 not above the size: 11 bytes give whole 8, so one full word plus a
    // 3-byte tail.
    const std::size_t whole = data.size() / 8 * 8;
    for (std::size_t i = 0; i < whole; i += 8) {
        s.compress(load_le(bytes + i, 8), c_rounds);
    }
    // The final word holds the tail bytes low and the length in its top byte, where only the
    // length's lowest 8 bits survive the shift. An empty input gives last = 0.
    const std::uint64_t last =
        (static_cast<std::uint64_t>(data.size()) << 56) | load_le(bytes + whole, data.size() - whole);
    s.compress(last, c_rounds);
    // Finalization: the XOR with 0xff marks the end before the d rounds.
    s.v2 ^= 0xff;
    for (int i = 0; i < d_rounds; ++i) {
        s.round();
    }
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::uint64_t thing_fingerprint(const Thing& thing) {
    std::string message;
    append_uuid_bytes(message, thing.id);
    // The presence flag, written as a full word, keeps a thing without a name apart from one with
    // an empty name.
    append_le(message, thing.name ? 1 : 0);
    if (thing.name) {
        message += *thing.name;
        // The 0xff byte ends the name, so the name's bytes cannot run into the class id's.
        message += static_cast<char>(0xff);
    }
    append_uuid_bytes(message, thing.thing_class_id);
    return siphash(1, 3, 0, 0, message);
}

StoredThing make_stored_thing(Thing thing, const json::Uuid& asset_identifier) {
    // Computed before the thing is moved into the entry.
    const auto fingerprint = thing_fingerprint(thing);
    StoredThing stored{thing.id, thing.name, thing.thing_class_id, {}, asset_identifier, fingerprint};
    stored.thing = std::move(thing);
    return stored;
}

json::Result<ThingsSnapshot> load_things_snapshot(std::string_view text) {
    return json::from_text<ThingsSnapshot>(text);
}

std::string serialize_things_snapshot(const SnapshotMap& things) {
    // The ThingsSnapshot record around the map, written without copying the map into one.
    json::Writer writer(kSnapshotLayout);
    writer.begin_object();
    writer.key("things");
    json::SnapshotMapCodec::write(writer, things);
    writer.end_object();
    // Nothing in a snapshot lacks a JSON form.
    return writer.finish().value();
}

}  // namespace vandrel::nymea

namespace vandrel::json {

Status SnapshotThingCodec::read(TextReader& r, nymea::Thing& out) {
    auto thing = nymea::deserialize_thing_text(r);
    if (!thing) {
        return thing.error();
    }
    out = std::move(*thing);
    return {};
}

Status SnapshotMapCodec::read(TextReader& r, nymea::SnapshotMap& out) {
    if (r.peek_ws() != '{') {
        return r.invalid_type_here("a map");
    }
    if (auto st = r.enter(); !st) {
        return st;
    }
    // Earlier contents of out are dropped, so the result holds only this object's entries.
    out.clear();
    bool first = true;
    for (;;) {
        std::string_view key;
        auto more = r.next_key(first, key);
        if (!more) {
            return more.error();
        }
        if (!*more) {
            break;
        }
        auto id = parse_uuid(key);
        if (!id) {
            return r.fix(id.error());
        }
        if (auto st = r.object_colon(); !st) {
            return st;
        }
        nymea::StoredThing stored;
        if (auto st = read_record(r, stored); !st) {
            return r.fix(st.error());
        }
        out.insert_or_assign(*id, std::move(stored));
    }
    r.eat();
    r.leave();
    return {};
}

void SnapshotMapCodec::write(Writer& w, const nymea::SnapshotMap& things) {
    // In thing-id order, so that equal snapshots give equal files.
    std::vector<const nymea::SnapshotMap::value_type*> entries;
    entries.reserve(things.size());
    for (const auto& entry : things) {
        entries.push_back(&entry);
    }
    // Pointers into the map are sorted, so no entry is copied; UUID operator< gives the order.
    std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
    w.begin_object();
    for (const auto* entry : entries) {
        w.key(uuid_to_string(entry->first));
        write_record(w, entry->second);
    }
    w.end_object();
}

}  // namespace vandrel::json
