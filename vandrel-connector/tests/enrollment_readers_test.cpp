// What enrollment reads from outside without any peer: the device token's payload, nymead's and Mender's
// configuration files with the domain table, and the enrollment API's replies.

#include "enrollment/api/reply.hpp"
#include "enrollment/cloud_domains.hpp"
#include "enrollment/device_info.hpp"
#include "enrollment/errors.hpp"
#include "enrollment/jwt/claims.hpp"
#include "enrollment/text_decoding.hpp"
#include "temp_directory.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vandrel::daemon::enrollment {
namespace enrollment_readers_test {
namespace {

std::string base64url(std::string_view bytes) {
    static constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::uint32_t bits = 0;
    int held = 0;
    for (char c : bytes) {
        bits = (bits << 8) | static_cast<unsigned char>(c);
        held += 8;
        while (held >= 6) {
            held -= 6;
            out += alphabet[(bits >> held) & 0x3FU];
        }
    }
    if (held > 0) {
        out += alphabet[(bits << (6 - held)) & 0x3FU];
    }
    return out;
}

std::string token_with_payload(std::string_view payload) {
    return "eyJhbGciOiJSUzI1NiJ9." + base64url(payload) + ".c2lnbmF0dXJl";
}

// The device UUID, or the display text of the enrollment error it ends in.
std::string outcome(std::string_view jwt) {
    auto uuid = extract_device_uuid(jwt);
    return uuid ? "uuid " + *uuid : EnrollmentError(uuid.error()).to_string();
}

struct JwtCase {
    std::string jwt;
    std::string expected;
};

TEST(JwtReading, TokensAndTheirOutcomes) {
    const std::string decode = "JWT error: Failed to decode JWT payload: ";
    const std::string base64 = decode + "Base64 decode failed: ";
    const std::string json = "JWT error: JWT payload is not valid JSON: ";
    const std::vector<JwtCase> cases{
        {token_with_payload(R"({"sub":"3f1c5e0a-8d7b-4a2e-9c1f-6b5d4e3a2f10","iss":"mender"})"),
         "uuid 3f1c5e0a-8d7b-4a2e-9c1f-6b5d4e3a2f10"},
        // Other claims are skipped whatever they hold; white space may surround the object.
        {token_with_payload(" {\"exp\":1e3,\"nested\":{\"a\":[1,null]},\"sub\":\"dev-1\"}\n"), "uuid dev-1"},
        {token_with_payload(R"(["dev-2"])"), "uuid dev-2"},
        {"", "JWT error: JWT token is empty"},
        {"header.payload", decode + "JWT does not have 3 parts"},
        {"a.b.c.d", decode + "JWT does not have 3 parts"},
        {token_with_payload(R"({"sub":"x"})") + ".", decode + "JWT does not have 3 parts"},
        {"h." + base64url(R"({"sub":"x"})") + "=.s", base64 + "Invalid padding"},
        {"h.eyJz=WIiOiJ4In0.s", base64 + "Invalid symbol 61, offset 4."},
        {"h.ab+c.s", base64 + "Invalid symbol 43, offset 2."},
        {"h.abc/.s", base64 + "Invalid symbol 47, offset 3."},
        {"h.abcde.s", base64 + "Invalid input length: 5"},
        {"h.ab.s", base64 + "Invalid last symbol 98, offset 1."},
        {token_with_payload("\xff"),
         decode + "UTF-8 decode failed: invalid utf-8 sequence of 1 bytes from index 0"},
        {token_with_payload("{\"sub\":\"\xe2\x82"),
         decode + "UTF-8 decode failed: incomplete utf-8 byte sequence from index 8"},
        {token_with_payload(R"({"sub":"","name":"x"})"), "JWT error: JWT missing required 'sub' claim"},
        {token_with_payload(R"({"iss":"mender"})"), json + "missing field `sub` at line 1 column 16"},
        {token_with_payload(R"({"sub":5})"),
         json + "invalid type: integer `5`, expected a string at line 1 column 8"},
        {token_with_payload(R"({"sub":"a","sub":"b"})"), json + "duplicate field `sub` at line 1 column 16"},
        {token_with_payload(R"(["a","b"])"), json + "trailing characters at line 1 column 6"},
        {token_with_payload("[]"),
         json + "invalid length 0, expected struct JwtClaims with 1 element at line 1 column 2"},
        {token_with_payload(R"({"sub":"a"} x)"), json + "trailing characters at line 1 column 13"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(c.jwt), c.expected) << c.jwt;
    }
}

TEST(JwtReading, DecodesEveryLengthThatBase64Allows) {
    for (std::string_view bytes : {"", "a", "ab", "abc", "abcd", "\x00\xff\xfe"}) {
        auto decoded = decode_base64url(base64url(bytes));
        ASSERT_TRUE(decoded) << decoded.error().to_string();
        EXPECT_EQ(*decoded, bytes);
    }
}

struct ConfCase {
    std::string text;
    std::optional<std::string> uuid;
};

TEST(NymeaConfiguration, ReadingRules) {
    const std::vector<ConfCase> cases{
        {"[nymead]\nuuid={2b8a8c1e-1d3f-4b6a-9e2d-7c5b4a3f2e1d}\n", "2b8a8c1e-1d3f-4b6a-9e2d-7c5b4a3f2e1d"},
        {"[nymead]\r\nuuid=abc\r\n", "abc"},
        {"[General]\nname=x\n[nymead]\ndebug=false\nuuid=abc", "abc"},
        {"  [nymead]  \n  uuid=  abc  ", "abc"},
        {"[nymead]\nuuid={{abc}}\n", "abc"},
        {"[nymead]\nuuid={}\nuuid={{}}\nuuid=second\n", "second"},
        {"[nymead]\n[other]\nuuid=x\n[nymead]\nuuid=y\n", "y"},
        {"uuid=before-any-header\n", std::nullopt},
        {"[other]\nuuid=x\n", std::nullopt},
        {"[nymead]\nuuid = x\n", std::nullopt},
        {"[nymead]\nuuid =x\n", std::nullopt},
        {"[nymead]\nUUID=x\n", std::nullopt},
        {"[Nymead]\nuuid=x\n", std::nullopt},
        {"[ nymead ]\nuuid=x\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(nymea_server_uuid_from_text(c.text), c.uuid) << c.text;
    }
}

TEST(NymeaConfiguration, FileFailuresAndTheirTexts) {
    vandrel::testing::TempDir dir;
    auto missing = read_nymea_server_uuid(dir / "nymead.conf");
    ASSERT_FALSE(missing);
    EXPECT_EQ(EnrollmentError(missing.error()).to_string(), "Device info error: Failed to read file " +
                                                                (dir / "nymead.conf").string() +
                                                                ": No such file or directory (os error 2)");

    auto without = read_nymea_server_uuid(dir.write("nymead.conf", "[nymead]\nname=x\n"));
    ASSERT_FALSE(without);
    EXPECT_EQ(EnrollmentError(without.error()).to_string(),
              "Device info error: No UUID found in Nymea configuration");

    auto not_utf8 = read_nymea_server_uuid(dir.write("bad.conf", "[nymead]\nuuid=\xff\n"));
    ASSERT_FALSE(not_utf8);
    EXPECT_EQ(not_utf8.error().kind(), DeviceInfoError::Kind::FileRead);

    auto good = read_nymea_server_uuid(dir.write("good.conf", "[nymead]\nuuid={abc}\n"));
    ASSERT_TRUE(good);
    EXPECT_EQ(*good, "abc");
}

std::string mender(std::string_view server_url) {
    return R"({"Servers":[{"ServerURL":")" + std::string(server_url) + R"("}],"RootfsPartA":"/dev/a"})";
}

// The base URL, or the display text of the enrollment error.
std::string api_url(std::string_view text) {
    auto url = api_url_from_mender_config(text, "/etc/mender/mender.conf");
    return url ? *url : EnrollmentError(url.error()).to_string();
}

TEST(MenderConfiguration, DomainTableAndReadingRules) {
    const auto& test = kCloudDomains[0];
    const auto& qa = kCloudDomains[1];
    const auto& production = kCloudDomains[2];
    const std::string unknown =
        "Device info error: Failed to parse mender_conf_derivation: Unknown Mender server URL domain: ";
    const std::string parse = "Device info error: Failed to parse /etc/mender/mender.conf: ";
    const std::vector<std::pair<std::string, std::string>> cases{
        {mender("https://hosted." + std::string(test.domain)), std::string(test.api_base_url)},
        {mender("https://" + std::string(qa.domain) + ":443/path"), std::string(qa.api_base_url)},
        {mender("https://" + std::string(production.domain)), std::string(production.api_base_url)},
        // The first domain of the table that occurs anywhere wins, in the host, the path or the query.
        {mender("https://" + std::string(production.domain) + "/?via=" + std::string(test.domain)),
         std::string(test.api_base_url)},
        {R"({"Servers":[{"ServerURL":"https://other.example.org"},{"ServerURL":"https://)" +
             std::string(production.domain) + R"("}]})",
         unknown + "https://other.example.org"},
        {R"({"Servers":[]})", "Device info error: No server URL found in Mender configuration"},
        {R"([[["https://)" + std::string(qa.domain) + R"("]]])", std::string(qa.api_base_url)},
        {R"({"ServerURL":"x"})", parse + "missing field `Servers` at line 1 column 17"},
        {R"({"Servers":[{"ServerURL":1}]})",
         parse + "invalid type: integer `1`, expected a string at line 1 column 26"},
        {R"({"Servers":{}})", parse + "invalid type: map, expected a sequence at line 1 column 11"},
        {R"({"Servers":[],"Servers":[]})", parse + "duplicate field `Servers` at line 1 column 23"},
        {R"({"Servers":[]} trailing)", parse + "trailing characters at line 1 column 16"},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(api_url(text), expected) << text;
    }
}

TEST(MenderConfiguration, MissingFileNamesItsPath) {
    auto url = derive_enrollment_api_url("/nonexistent/mender.conf");
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error().to_string(),
              "Failed to read file /nonexistent/mender.conf: No such file or directory (os error 2)");
}

// The deployment values stand in one table; each base URL is HTTPS without path or trailing slash.
TEST(MenderConfiguration, DomainTableHoldsBaseUrlsOnly) {
    for (const auto& cloud : kCloudDomains) {
        EXPECT_TRUE(cloud.api_base_url.starts_with("https://")) << cloud.api_base_url;
        EXPECT_EQ(cloud.api_base_url.find('/', 8), std::string_view::npos) << cloud.api_base_url;
    }
}

}  // namespace
}  // namespace enrollment_readers_test
}  // namespace vandrel::daemon::enrollment
