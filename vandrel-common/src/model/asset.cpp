#include "model/asset.hpp"

namespace vandrel::common {

void serialize_asset(json::Writer& writer, const Asset& asset) {
    json::write_record(writer, asset);
}

json::Status serialize_asset(std::string& out, const Asset& asset) {
    json::Writer writer(json::Layout::cloud());
    serialize_asset(writer, asset);
    auto text = writer.finish();
    if (!text)
        return text.error();
    out += *text;
    return {};
}

std::string asset_debug(const Asset& asset) {
    return json::debug_text(asset);
}

}  // namespace vandrel::common
