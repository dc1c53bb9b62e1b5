#pragma once

// The request line towards nymead: one compact JSON object, keys in a fixed order, one line feed.

#include "json/codec.hpp"
#include "json/error.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace vandrel::nymea {

struct FullRpcRequest {
    std::uint32_t id = 0;
    std::string method;
    std::optional<nlohmann::json> params;
    std::optional<std::string> token;
};

// {"id":1,"method":"JSONRPC.Hello","params":{"locale":"de_DE"}} and a line feed; absent params and token
// leave their keys out, a present null params is written as null.
json::Result<std::string> request_line(const FullRpcRequest& request);

// FullRpcRequest { id: 1, method: "JSONRPC.Hello", params: Some(..), token: None }
std::string debug(const FullRpcRequest& request);

}  // namespace vandrel::nymea

namespace vandrel::json {

template <>
struct RecordDesc<nymea::FullRpcRequest> {
    using T = nymea::FullRpcRequest;
    static constexpr std::string_view name = "FullRpcRequest";
    static constexpr auto fields =
        std::make_tuple(field("id", &T::id), field("method", &T::method),
                        field("params", &T::params, kSkipIfNone), field("token", &T::token, kSkipIfNone));
};

}  // namespace vandrel::json
