// The enrollment API's reply comes from the network: the first byte picks the status and the charset, the
// rest is the body, read as a success record or as a failure text.

#include "enrollment/api/reply.hpp"
#include "enrollment/device_info.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vandrel::daemon::enrollment;
    if (size == 0) {
        return 0;
    }
    static constexpr std::array<std::uint16_t, 8> kStatuses{200, 201, 204, 400, 401, 404, 500, 599};
    static constexpr std::array<const char*, 4> kTypes{"application/json", "text/plain; charset=iso-8859-1",
                                                       "text/plain; charset=utf-16le",
                                                       "text/html; charset=utf-16be"};
    HttpReply reply{kStatuses[data[0] % kStatuses.size()], kTypes[(data[0] >> 3) % kTypes.size()],
                    std::string(reinterpret_cast<const char*>(data + 1), size - 1)};
    auto result = read_enroll_reply(reply);
    if (!result) {
        (void)result.error().to_string();
        (void)result.error().debug();
    }
    // Mender's configuration is read with the same JSON layer.
    (void)api_url_from_mender_config(*reply.body, "mender.conf");
    return 0;
}
