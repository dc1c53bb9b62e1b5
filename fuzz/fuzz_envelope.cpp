// Everything nymead sends is read as an envelope; a readable one is converted and written
// for the cloud, and a value tree that reads must write and read back to the same tree.
#include "json/codec.hpp"
#include "json/reader.hpp"
#include "json/tree_codec.hpp"
#include "json/writer.hpp"
#include "model/nymea_response.hpp"
#include "model/outbound.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vandrel;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto envelope = json::from_text<common::NymeaResponse>(text);
    if (envelope.has_value()) {
        auto result = common::nymea_response_into_result(std::move(*envelope));
        if (auto* message = std::get_if<common::OutboundMessage>(&result)) {
            (void)common::serialize_outbound_payload(*message);
            (void)common::outbound_debug(*message);
        }
    }
    auto tree = json::parse_value(text);
    if (tree.has_value()) {
        json::Writer writer(json::Layout::compact());
        writer.value(*tree);
        auto written = writer.finish();
        auto again = json::parse_value(*written);
        if (!again.has_value() || *again != *tree)
            __builtin_trap();
        auto lenient = json::from_value<common::NymeaResponse>(std::move(*tree));
        (void)lenient;
    }
    return 0;
}
