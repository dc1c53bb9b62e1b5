// The snapshot file is read at every start, whatever a power cut or a full disk left in it: any
// text must read or fail cleanly, and a snapshot that reads must write and read back unchanged.
#include "things/snapshot_file.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vandrel;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto snapshot = nymea::load_things_snapshot(text);
    if (!snapshot) {
        (void)snapshot.error().to_string();
        return 0;
    }
    const std::string written = nymea::serialize_things_snapshot(snapshot->things);
    auto again = nymea::load_things_snapshot(written);
    if (!again || again->things.size() != snapshot->things.size()) {
        std::abort();
    }
    for (const auto& [id, stored] : snapshot->things) {
        auto found = again->things.find(id);
        if (found == again->things.end() || found->second.id != stored.id ||
            found->second.name != stored.name || found->second.thing_class_id != stored.thing_class_id ||
            !(found->second.thing == stored.thing) ||
            found->second.nymea_gateway_asset_identifier != stored.nymea_gateway_asset_identifier) {
            std::abort();
        }
    }
    return 0;
}
