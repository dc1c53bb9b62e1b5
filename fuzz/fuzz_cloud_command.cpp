// Cloud command payloads arrive from the broker: any bytes must give a command or an error,
// never a crash, and an accepted command must survive its own debug form.
#include "model/cloud_command.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view payload(reinterpret_cast<const char*>(data), size);
    auto command = vandrel::common::parse_cloud_command(payload);
    if (command.has_value()) {
        (void)vandrel::common::cloud_command_debug(*command);
    } else {
        const auto& e = command.error();
        // Every refusal carries a position inside the payload.
        if (e.line == 0 || e.column > size)
            __builtin_trap();
    }
    return 0;
}
