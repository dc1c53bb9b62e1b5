#include "client/wire_format.hpp"

#include "json/debug.hpp"
#include "json/writer.hpp"

namespace vandrel::nymea {

json::Result<std::string> request_line(const FullRpcRequest& request) {
    // Numbers keep the form nymead's own clients write ("1e16", not "1e+16").
    json::Writer writer(json::Layout::compact());
    json::write_record(writer, request);
    auto text = writer.finish();
    if (!text) {
        return text.error();
    }
    text->push_back('\n');
    return text;
}

std::string debug(const FullRpcRequest& request) {
    return json::debug_text(request);
}

}  // namespace vandrel::nymea
