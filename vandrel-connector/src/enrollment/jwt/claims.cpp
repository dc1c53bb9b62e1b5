/*
 * Turns a compact token into the device UUID. `extract_device_uuid` splits the text at its two
 * dots and decodes the middle segment with the strict URL-safe Base64 decoder below. It then
 * requires the bytes to be valid UTF-8, parses them as `JwtClaims` and returns the `sub` claim.
 * Each stage stops at its first fault with a `JwtError`, so later stages only see input the
 * earlier ones accepted; the header and signature segments are never read.
 */
#include "enrollment/jwt/claims.hpp"

#include "daemon_log_targets.hpp"
#include "log/log.hpp"
#include "text/utf8.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>

namespace vandrel::daemon::enrollment {

namespace {

constexpr std::uint8_t kInvalid = 0xFF;

// Built at compile time: every byte maps to `kInvalid` except the 64 URL-safe symbols, which map
// to their 6-bit values 0 to 63, so one lookup both checks and decodes a symbol.
constexpr std::array<std::uint8_t, 256> make_alphabet() {
    std::array<std::uint8_t, 256> table{};
    for (auto& entry : table) {
        entry = kInvalid;
    }
    constexpr std::string_view symbols = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    for (std::size_t i = 0; i < symbols.size(); ++i) {
        table[static_cast<unsigned char>(symbols[i])] = static_cast<std::uint8_t>(i);
    }
    return table;
}

constexpr auto kAlphabet = make_alphabet();

}  // namespace

boost::system::result<std::string, JwtError> decode_base64url(std::string_view text) {
    using Result = boost::system::result<std::string, JwtError>;
    const auto refused = [](std::string fault) {
        return Result(boost::system::in_place_error,
                      JwtError::decode_error("Base64 decode failed: " + fault));
    };
    // Padding is refused wherever it stands: at the end it is "padding", inside the text a bad symbol.
    std::size_t symbols = text.size();
    while (symbols > 0 && text[symbols - 1] == '=') {
        --symbols;
    }
    for (std::size_t i = 0; i < symbols; ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (kAlphabet[byte] == kInvalid) {
            return refused(fmt::format("Invalid symbol {}, offset {}.", byte, i));
        }
    }
    if (symbols != text.size()) {
        return refused("Invalid padding");
    }
    // Each symbol carries 6 bits, so a group of 4 gives 3 bytes and a tail of 2 or 3 gives 1 or 2
    // bytes; a tail of 1 holds only 6 bits, too few for a byte.
    if (symbols % 4 == 1) {
        return refused(fmt::format("Invalid input length: {}", symbols));
    }
    std::string out;
    out.reserve(symbols / 4 * 3 + 2);
    std::uint32_t bits = 0;
    int held = 0;
    for (std::size_t i = 0; i < symbols; ++i) {
        // Bits shifted off the top of the 32-bit word have already been written out; only the low
        // `held` bits are still pending. Example "QQ": Q is 16, so `bits` becomes 1040 with 12
        // held, the byte 1040 >> 4 = 65 is written and 4 bits stay held, which are 0 and pass the
        // check below.
        bits = (bits << 6) | kAlphabet[static_cast<unsigned char>(text[i])];
        held += 6;
        if (held >= 8) {
            held -= 8;
            out += static_cast<char>((bits >> held) & 0xFFU);
        }
    }
    // The bits of the last symbol that no byte takes must be zero, so that one text has one decoding.
    if (held > 0 && (bits & ((1U << held) - 1U)) != 0) {
        const auto last = symbols - 1;
        return refused(
            fmt::format("Invalid last symbol {}, offset {}.", static_cast<unsigned char>(text[last]), last));
    }
    return Result(boost::system::in_place_value, std::move(out));
}

boost::system::result<std::string, JwtError> extract_device_uuid(std::string_view jwt) {
    using Result = boost::system::result<std::string, JwtError>;
    if (jwt.empty()) {
        return Result(boost::system::in_place_error, JwtError::of(JwtError::Kind::EmptyToken));
    }
    const auto first_dot = jwt.find('.');
    // The second dot is searched for only after a first one is found, and the third search must
    // fail, so exactly three segments are accepted; "h.p.s" gives first_dot 1, second_dot 3 and
    // the payload "p".
    const auto second_dot = first_dot == std::string_view::npos ? first_dot : jwt.find('.', first_dot + 1);
    if (second_dot == std::string_view::npos || jwt.find('.', second_dot + 1) != std::string_view::npos) {
        return Result(boost::system::in_place_error, JwtError::decode_error("JWT does not have 3 parts"));
    }
    auto payload = decode_base64url(jwt.substr(first_dot + 1, second_dot - first_dot - 1));
    if (!payload) {
        return Result(boost::system::in_place_error, payload.error());
    }
    // The decoded bytes must be valid UTF-8 before they reach the JSON parser.
    if (auto fault = text::first_utf8_fault(*payload)) {
        return Result(boost::system::in_place_error,
                      JwtError::decode_error("UTF-8 decode failed: " + text::describe(*fault)));
    }
    log::debug(kJwtTarget, "JWT payload decoded successfully");
    auto claims = json::from_text<JwtClaims>(*payload);
    if (!claims) {
        return Result(boost::system::in_place_error, JwtError::json_error(claims.error()));
    }
    if (claims->sub.empty()) {
        return Result(boost::system::in_place_error, JwtError::of(JwtError::Kind::MissingSubject));
    }
    log::debug(kJwtTarget, "Extracted device UUID from JWT: {}", claims->sub);
    return std::move(claims->sub);
}

}  // namespace vandrel::daemon::enrollment
