// Feeds the input to the stream reader's framer once whole and once in pseudo-random chunks (the first input
// byte seeds the chunking): both must give the same messages and errors in the same order, whatever the
// bytes.

#include "client/stream_framer.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::size_t kBound = 1 << 16;

std::vector<std::string> describe(const vandrel::nymea::Batch& batch) {
    std::vector<std::string> out;
    for (const auto& item : batch) {
        if (const auto* message = std::get_if<vandrel::common::NymeaResponse>(&item)) {
            out.push_back(std::to_string(message->id) + message->notification.value_or("") +
                          (message->params ? message->params->dump() : ""));
        } else {
            out.push_back(std::get<vandrel::common::NymeaIdError>(item).to_string());
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    std::uint32_t state = data[0] * 2654435761u + 1;
    const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

    vandrel::nymea::StreamFramer whole(kBound);
    vandrel::nymea::Batch whole_batch;
    const bool whole_within = whole.feed(input, whole_batch);

    vandrel::nymea::StreamFramer chunked(kBound);
    vandrel::nymea::Batch chunked_batch;
    bool chunked_within = true;
    for (std::size_t at = 0; at < input.size() && chunked_within;) {
        state = state * 1664525u + 1013904223u;
        const std::size_t length = 1 + (state >> 24) % 64;
        chunked_within = chunked.feed(input.substr(at, length), chunked_batch);
        at += length;
    }
    if (whole_within && chunked_within && describe(whole_batch) != describe(chunked_batch)) {
        __builtin_trap();
    }
    if (whole_within && whole.pending_bytes() != chunked.pending_bytes()) {
        __builtin_trap();
    }
    return 0;
}
