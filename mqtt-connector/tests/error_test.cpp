/*
 * Checks each MqttConnectorError variant, whether built by its named factory or by of(kind). For
 * each one it checks the kind, the to_string text, that fmt formatting yields the same text, and
 * the debug form. Variants with a payload embed that payload in both the text and the debug form;
 * bare kinds print only their kind name as debug.
 */
#include "connector/error.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace vandrel::mqtt {
namespace error_test {
namespace {

using Kind = MqttConnectorError::Kind;

// One table row: the error under test plus the kind, display text and debug text it must produce.
struct ErrorCase {
    MqttConnectorError error;
    Kind kind;
    std::string text;
    std::string debug;
};

// Each variant's text as the logs print it; the set-up failures are what a stack start reports.
TEST(MqttConnectorErrorForms, TextAndDebugOfEachVariant) {
    // The argument order carries through: keep_alive_refused(2, 5) prints 2 as the refused value
    // and 5 as the minimum, in both the text and the debug form.
    const ErrorCase cases[] = {
        {MqttConnectorError::invalid_incoming_topic("Invalid topic format: a/b"), Kind::InvalidIncomingTopic,
         "invalid incoming topic: Invalid topic format: a/b",
         "InvalidIncomingTopic(\"Invalid topic format: a/b\")"},
        {MqttConnectorError::of(Kind::InvalidTopic), Kind::InvalidTopic, "Invalid topic", "InvalidTopic"},
        {MqttConnectorError::of(Kind::InvalidTopicFilter), Kind::InvalidTopicFilter, "Invalid topic filter",
         "InvalidTopicFilter"},
        {MqttConnectorError::of(Kind::RequestQueueClosed), Kind::RequestQueueClosed,
         "Failed to send mqtt requests to eventloop: channel closed", "RequestQueueClosed"},
        {MqttConnectorError::platform_certs("cannot read /a cannot read /b"), Kind::PlatformCerts,
         "could not load platform certs: cannot read /a cannot read /b",
         "PlatformCerts(\"cannot read /a cannot read /b\")"},
        {MqttConnectorError::of(Kind::TlsContext), Kind::TlsContext, "cannot create the TLS context",
         "TlsContext"},
        {MqttConnectorError::certificate_host("broker.example"), Kind::CertificateHost,
         "cannot check the broker's certificate for broker.example", "CertificateHost(\"broker.example\")"},
        {MqttConnectorError::keep_alive_refused(2, 5), Kind::KeepAliveRefused,
         "keep-alive of 2 s refused (at least 5 s)", "KeepAliveRefused(2, 5)"},
        {MqttConnectorError::client_library("Cannot allocate memory"), Kind::ClientLibrary,
         "cannot create the MQTT client: Cannot allocate memory",
         "ClientLibrary(\"Cannot allocate memory\")"},
        {MqttConnectorError::connection("connection refused: not authorized"), Kind::Connection,
         "connection refused: not authorized", "Connection(\"connection refused: not authorized\")"},
    };
    for (const auto& c : cases) {
        // The expected text is streamed as context, so a failing kind check names its row.
        EXPECT_EQ(c.error.kind(), c.kind) << c.text;
        EXPECT_EQ(c.error.to_string(), c.text);
        // fmt formatting must match to_string, so an error logged through fmt reads the same as
        // its direct text.
        EXPECT_EQ(fmt::format("{}", c.error), c.text);
        EXPECT_EQ(c.error.debug(), c.debug);
    }
}

}  // namespace
}  // namespace error_test
}  // namespace vandrel::mqtt
