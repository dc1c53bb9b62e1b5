#pragma once

// Two credential sets that a settings rewriter alternates between: each rewrite stores the
// set the file does not hold, so that a test can tell after a kill how far the rewriting got.

#include "enrollment/credentials.hpp"

#include "settings/toml.hpp"

#include <array>
#include <string_view>

namespace vandrel::testing {

// Values with characters that the writer escapes, so that a torn escape would show.
inline const std::array<daemon::EnrollmentCredentials, 2> kAlternatingCredentials = {
    daemon::EnrollmentCredentials{"gw-first", "mqtts://first.example.com", 8883, "user-first",
                                  "pass\"first\\1"},
    daemon::EnrollmentCredentials{"gw-second", "mqtt://second.example.com", 1883, "user-second",
                                  "pass\tsecond\\2"},
};

// The set to write over `content`: the second when the file holds the first, else the first.
inline const daemon::EnrollmentCredentials& next_credentials(std::string_view content) {
    try {
        auto table = toml::parse(content);
        if (table["GATEWAY_ID"].value_exact<std::string>() == kAlternatingCredentials[0].gateway_id) {
            return kAlternatingCredentials[1];
        }
    } catch (const toml::parse_error&) {
    }
    return kAlternatingCredentials[0];
}

}  // namespace vandrel::testing
