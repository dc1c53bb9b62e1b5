// Everything nymead sends is read into the model's records, and the snapshot file is read
// back from its text: any bytes must give a record or an error, never a crash. A thing that
// reads must write a snapshot that reads back to the same thing and the same text.
#include "json/codec.hpp"
#include "json/reader.hpp"
#include "json/tree_codec.hpp"
#include "nymea/state_type.hpp"
#include "nymea/thing.hpp"
#include "nymea/thing_class.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

using namespace vandrel;

std::string snapshot(const nymea::Thing& thing) {
    json::Writer w(nymea::kSnapshotLayout);
    nymea::write_thing(w, thing);
    auto text = w.finish();
    if (!text)
        __builtin_trap();
    return *text;
}

void check_snapshot(const nymea::Thing& thing) {
    auto text = snapshot(thing);
    json::TextReader r(text);
    auto back = nymea::deserialize_thing_text(r);
    if (!back || !r.end_document() || !(*back == thing) || snapshot(*back) != text)
        __builtin_trap();
    (void)nymea::debug_optional_param_list(thing.settings);
    (void)nymea::param_to_value(thing.params);
}

template <class T>
void read_from_value(const nlohmann::json& value) {
    auto record = json::from_value<T>(value);
    if (!record && record.error().line != 0)
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);

    if (auto value = json::parse_value(text)) {
        read_from_value<nymea::GetThings>(*value);
        read_from_value<nymea::GetStateValues>(*value);
        read_from_value<nymea::GetRootMeter>(*value);
        read_from_value<nymea::StateChanged>(*value);
        read_from_value<nymea::GetThingClasses>(*value);
        read_from_value<nymea::GetStateTypes>(*value);
        if (auto thing = json::from_value<nymea::Thing>(*value))
            check_snapshot(*thing);
        if (auto things = nymea::deserialize_thing_list(*value); things && *things) {
            for (const auto& t : **things)
                check_snapshot(t);
        }
    }

    json::TextReader r(text);
    auto thing = nymea::deserialize_thing_text(r);
    if (thing) {
        check_snapshot(*thing);
    } else if (thing.error().line == 0) {
        // Errors read from text always name their place.
        __builtin_trap();
    }
    return 0;
}
