// The device token is read from the system bus or the settings: its payload decoding and claims reading must
// hold for any bytes.

#include "enrollment/jwt/claims.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    auto uuid = vandrel::daemon::enrollment::extract_device_uuid(input);
    if (!uuid) {
        (void)uuid.error().to_string();
        (void)uuid.error().debug();
    }
    auto decoded = vandrel::daemon::enrollment::decode_base64url(input);
    (void)decoded;
    return 0;
}
