#pragma once

// The TLS side of the MQTT link: a client context whose trust store is built here rather than by the TLS
// library from a path, because the library refuses a whole bundle when one certificate in it does not parse,
// and one bad entry in a system bundle would then fail every connection. Every certificate of the bundle that
// parses is trusted, the others are skipped (with a WARN record); the directory is looked up by subject hash
// as the handshake needs it.

#include "config.hpp"
#include "connector/error.hpp"

#include <boost/system/result.hpp>

#include <memory>
#include <string>

struct ssl_ctx_st;

namespace vandrel::mqtt {

// TLS 1.2 or 1.3 with the library's default ciphers and groups, the broker's chain verified against `trust`
// and its certificate checked for `host` (a name, or an IP address against the certificate's addresses); no
// client certificate. Fails with `PlatformCerts` when the bundle cannot be read.
boost::system::result<std::shared_ptr<ssl_ctx_st>, MqttConnectorError> make_tls_context(
    const TrustStore& trust, const std::string& host);

}  // namespace vandrel::mqtt
