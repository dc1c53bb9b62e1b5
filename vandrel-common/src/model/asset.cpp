/*
 * Turns assets into compact cloud JSON and debug text through the field list declared for each
 * record. It also holds the one compiled copy of each record's writer and debug code.
 */
#include "model/asset.hpp"

namespace vandrel::common {

void serialize_asset(json::Writer& writer, const Asset& asset) {
    json::write_record(writer, asset);
}

json::Status serialize_asset(std::string& out, const Asset& asset) {
    // The writer appends to the caller's buffer itself: no second copy of the text.
    const std::size_t mark = out.size();
    json::Writer writer(json::Layout::cloud(), std::move(out));
    serialize_asset(writer, asset);
    auto text = writer.finish();
    if (!text) {
        // finish() keeps the buffer when it fails: hand it back as it was.
        out = writer.release();
        // Example: if out held 10 bytes before the call, any partial object text after them is
        // cut, leaving just those 10 bytes.
        out.resize(mark);
        return text.error();
    }
    // On success the finished text is the caller's earlier content with the object after it.
    out = std::move(*text);
    return {};
}

std::string asset_debug(const Asset& asset) {
    return json::debug_text(asset);
}

}  // namespace vandrel::common

// The empty first argument makes these the definitions that match the extern declarations at the
// end of the header.
VANDREL_JSON_RECORD_WRITER(, vandrel::common::Signal);
VANDREL_JSON_RECORD_DEBUG(, vandrel::common::Signal);
VANDREL_JSON_RECORD_WRITER(, vandrel::common::Setting);
VANDREL_JSON_RECORD_DEBUG(, vandrel::common::Setting);
VANDREL_JSON_RECORD_WRITER(, vandrel::common::CommandParameter);
VANDREL_JSON_RECORD_DEBUG(, vandrel::common::CommandParameter);
VANDREL_JSON_RECORD_WRITER(, vandrel::common::Command);
VANDREL_JSON_RECORD_DEBUG(, vandrel::common::Command);
VANDREL_JSON_RECORD_WRITER(, vandrel::common::ThingConfigParam);
VANDREL_JSON_RECORD_DEBUG(, vandrel::common::ThingConfigParam);
VANDREL_JSON_RECORD_WRITER(, vandrel::common::ThingConfig);
VANDREL_JSON_RECORD_DEBUG(, vandrel::common::ThingConfig);
VANDREL_JSON_RECORD_WRITER(, vandrel::common::Asset);
VANDREL_JSON_RECORD_DEBUG(, vandrel::common::Asset);
