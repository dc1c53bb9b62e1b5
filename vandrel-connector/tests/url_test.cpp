#include "settings/url.hpp"

#include <gtest/gtest.h>

namespace vandrel::daemon {
namespace url_test {
namespace {

struct UrlCase {
    std::string_view text;
    // Empty when the URL is accepted.
    std::string_view error;
    std::string_view scheme = {};
    std::optional<std::string> host = {};
    std::optional<std::uint16_t> port = {};
    bool ipv6 = false;
};

TEST(ParseUrl, Table) {
    const UrlCase table[] = {
        {"mqtts://broker.example.com", "", "mqtts", "broker.example.com"},
        {"mqtts://broker.example.com:8883/path?q#f", "", "mqtts", "broker.example.com", 8883},
        {"mqtt://user:secret@10.0.0.5:1883", "", "mqtt", "10.0.0.5", 1883},
        {"mqtts://[2001:db8::1]:8883", "", "mqtts", "2001:db8::1", 8883, true},
        {"mqtts://[2001:db8::1]", "", "mqtts", "2001:db8::1", std::nullopt, true},
        {"MQTTS://Broker", "", "MQTTS", "Broker"},
        {"mqtts://broker:", "", "mqtts", "broker"},
        // No host at all: the run refuses such a URL later.
        {"mqtts:broker", "", "mqtts", std::nullopt},
        {"mqtts://", "", "mqtts", std::nullopt},
        {"", "relative URL without a base"},
        {"broker.example.com", "relative URL without a base"},
        {"1mqtt://x", "relative URL without a base"},
        {"://x", "relative URL without a base"},
        {"mqtts://[2001:db8::1", "invalid IPv6 address"},
        {"mqtts://[nonsense]:1", "invalid IPv6 address"},
        {"mqtts://[::1]x", "invalid IPv6 address"},
        {"mqtts://broker:99999", "invalid port number"},
        {"mqtts://broker:88a", "invalid port number"},
        {"mqtts://:8883", "empty host"},
        {"mqtts://bro ker", "invalid domain character"},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.text);
        auto url = parse_url(c.text);
        if (!c.error.empty()) {
            ASSERT_FALSE(url);
            EXPECT_EQ(url.error().message, c.error);
            continue;
        }
        ASSERT_TRUE(url) << url.error().message;
        EXPECT_EQ(url->text, c.text);
        EXPECT_EQ(url->scheme, c.scheme);
        EXPECT_EQ(url->host, c.host);
        EXPECT_EQ(url->port, c.port);
        EXPECT_EQ(url->host_is_ipv6, c.ipv6);
    }
}

TEST(RedactUrl, HidesEverythingBeforeTheLastAtOfTheAuthority) {
    const std::pair<std::string_view, std::string_view> table[] = {
        {"mqtts://broker.example.com:8883", "mqtts://broker.example.com:8883"},
        {"mqtts://user:secret@broker:8883/path", "mqtts://<redacted>@broker:8883/path"},
        {"mqtts://user@broker", "mqtts://<redacted>@broker"},
        // An unescaped "@" or "/" in the password still ends up hidden.
        {"mqtts://user:p@ss/w@rd@broker", "mqtts://<redacted>@broker"},
        // So does an unescaped "#", which might as well begin a fragment: the host goes with it.
        {"mqtts://user:p@ss/w#rd@broker", "mqtts://<redacted>"},
        {"mqtts://@broker", "mqtts://<redacted>@broker"},
        {"no scheme user:pw@host", "<redacted>@host"},
        {"", ""},
    };
    for (const auto& [text, redacted] : table) {
        EXPECT_EQ(redact_url(text), redacted) << text;
    }
}

TEST(RedactUrl, HidesTheValuesOfTheQueryAndTheFragmentButNotTheirKeys) {
    const std::pair<std::string_view, std::string_view> table[] = {
        {"https://api.example/enroll?token=abc123", "https://api.example/enroll?token=<redacted>"},
        {"https://api.example/?token=abc&x=1&empty=&=v",
         "https://api.example/?token=<redacted>&x=<redacted>&empty=&=<redacted>"},
        // A piece without "=" may be a token on its own.
        {"https://api.example/?abc123&x=1", "https://api.example/?<redacted>&x=<redacted>"},
        {"https://api.example/p#access_token=abc&state=s",
         "https://api.example/p#access_token=<redacted>&state=<redacted>"},
        {"https://api.example/p?a=1=2#f", "https://api.example/p?a=<redacted>#<redacted>"},
        // A "?" after the "#" belongs to the fragment.
        {"https://api.example/p#f?a=1", "https://api.example/p#f?a=<redacted>"},
        {"https://u:pw@api.example:8443/b?token=abc#x=y",
         "https://<redacted>@api.example:8443/b?token=<redacted>#x=<redacted>"},
        {"https://api.example/?", "https://api.example/?"},
        // An "@" in a query value might end a user name and password: all up to it is hidden.
        {"https://api.example/p?email=a@b.c&token=abc", "https://<redacted>&token=<redacted>"},
        {"no scheme?token=abc", "no scheme?token=<redacted>"},
    };
    for (const auto& [text, redacted] : table) {
        EXPECT_EQ(redact_url(text), redacted) << text;
    }
}

TEST(SocketAddress, AcceptsOnlyAddressesWithPorts) {
    const std::pair<std::string_view, std::string_view> accepted[] = {
        {"127.0.0.1:2223", "127.0.0.1:2223"},
        {"0.0.0.0:0", "0.0.0.0:0"},
        {"255.255.255.255:65535", "255.255.255.255:65535"},
        {"[::1]:2223", "[::1]:2223"},
        {"[fe80::1%2]:80", "[fe80::1%2]:80"},
        {"[::ffff:10.0.0.1]:1", "[::ffff:10.0.0.1]:1"},
        {"127.0.0.1:002223", "127.0.0.1:2223"},
    };
    for (const auto& [text, formatted] : accepted) {
        auto address = parse_socket_address(text);
        ASSERT_TRUE(address) << text;
        EXPECT_EQ(format_socket_address(*address), formatted);
    }
    const std::string_view refused[] = {
        "localhost:2223",  "127.0.0.1",     "127.0.0.1:",      "127.0.0.1:65536",
        "127.0.0.1:22 ",   " 127.0.0.1:22", "127.0.0.01:2223", "256.0.0.1:1",
        "1.2.3:4",         "1.2.3.4.5:6",   "::1:2223",        "[::1]",
        "[::1%eth0]:2223", "[zz]:1",        "127.0.0.1:+22",   "",
    };
    for (auto text : refused) {
        auto address = parse_socket_address(text);
        ASSERT_FALSE(address) << text;
        EXPECT_EQ(address.error().message, "invalid socket address syntax");
    }
}

TEST(EnrollmentMqttUrl, KeepsSchemeAndHostDropsPort) {
    const std::pair<std::string_view, std::string_view> table[] = {
        {"broker.example.com:8883", "mqtts://broker.example.com"},
        {"broker.example.com", "mqtts://broker.example.com"},
        {"mqtt://broker.example.com:1883", "mqtt://broker.example.com"},
        {"mqtts://[2001:db8::1]:8883", "mqtts://[2001:db8::1]"},
        {"[2001:db8::1]:8883", "mqtts://[2001:db8::1]"},
        {"[2001:db8::1]", "mqtts://[2001:db8::1]"},
    };
    for (const auto& [broker, expected] : table) {
        EXPECT_EQ(enrollment_mqtt_url(broker), expected) << broker;
    }
    // The stored text must read back as a URL whose host can be connected to.
    auto url = parse_url(enrollment_mqtt_url("mqtts://[2001:db8::1]:8883"));
    ASSERT_TRUE(url);
    EXPECT_EQ(url->host, "2001:db8::1");
}

}  // namespace
}  // namespace url_test
}  // namespace vandrel::daemon
