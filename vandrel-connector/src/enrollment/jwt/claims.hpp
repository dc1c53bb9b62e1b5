#pragma once

// Reading the device UUID out of the device's token: the `sub` claim of its payload. Neither the signature
// nor any other claim is looked at; the cloud checks the token itself.

#include "enrollment/errors.hpp"
#include "json/codec.hpp"

#include <boost/system/result.hpp>

#include <string>
#include <string_view>

namespace vandrel::daemon::enrollment {

struct JwtClaims {
    std::string sub;
};

// Strict URL-safe Base64 without padding; fails with `DecodeError` "Base64 decode failed: {}" and the
// decoder's description of the first fault.
boost::system::result<std::string, JwtError> decode_base64url(std::string_view text);

// The `sub` claim of the token's payload.
boost::system::result<std::string, JwtError> extract_device_uuid(std::string_view jwt);

}  // namespace vandrel::daemon::enrollment

template <>
struct vandrel::json::RecordDesc<vandrel::daemon::enrollment::JwtClaims> {
    using T = vandrel::daemon::enrollment::JwtClaims;
    static constexpr std::string_view name = "JwtClaims";
    static constexpr auto fields = std::make_tuple(field("sub", &T::sub));
};
