#pragma once

// The address forms of the settings: the broker URL (`MQTT_URL`), the nymea socket address
// (`NYMEA_ADDR`) and the broker URL made from an enrollment reply.

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/result.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vandrel::daemon {

// Why an address text was refused.
struct AddressError {
    AddressError() = default;
    explicit AddressError(std::string_view message_) : message(message_) {}
    std::string message;
};

// An absolute URL such as "mqtts://broker.example.com:8883". Only what the cloud link needs
// is taken apart; the text is kept as given.
struct Url {
    std::string text;
    // As written before the first ":"; compare without regard to case.
    std::string scheme;
    // The host to connect to, absent for a URL without one or with an empty one. An IPv6
    // address is given without its brackets ("2001:db8::1"), ready for name resolution.
    std::optional<std::string> host;
    bool host_is_ipv6 = false;
    std::optional<std::uint16_t> port;

    friend bool operator==(const Url&, const Url&) = default;
};

// Failure texts: "relative URL without a base", "invalid IPv6 address", "invalid port
// number", "empty host", "invalid domain character".
boost::system::result<Url, AddressError> parse_url(std::string_view text);

// The text with what may be secret replaced by "<redacted>", for records and error texts, which reach
// the journal: everything from after "//" (or from its start, when it has none) to its last "@" (a
// user name and password, perhaps with characters that should have been escaped, so the last "@" is
// taken rather than the end of the authority), and each value of the query and of the fragment
// ("?token=<redacted>&x=<redacted>"; a piece without "=" is hidden whole). Where the two overlap, as
// when a query value holds an "@" or a password a "?" or "#", both are hidden, and one "<redacted>"
// stands for the whole.
std::string redact_url(std::string_view text);

// The URL with `suffix` appended to its path, before its query and fragment, which stay as they are
// ("https://h/base?token=abc#x", "/device/enroll" -> "https://h/base/device/enroll?token=abc#x"). The path
// ends at the first "?" or "#", neither of which may stand unescaped before it; the rest is kept verbatim,
// a trailing "/" of the path included.
std::string append_url_path(std::string_view url, std::string_view suffix);

// An IPv4 address and port ("127.0.0.1:2223") or a bracketed IPv6 address, optionally with
// a numeric scope, and port ("[::1]:2223"); no host names, nothing after the port. Failure
// text: "invalid socket address syntax".
boost::system::result<boost::asio::ip::tcp::endpoint, AddressError> parse_socket_address(
    std::string_view text);

// "127.0.0.1:2223", "[::1]:2223", "[fe80::1%2]:80".
std::string format_socket_address(const boost::asio::ip::tcp::endpoint& endpoint);

// The `MQTT_URL` text stored after an enrollment, from the reply's broker text: its scheme
// (before "://", else "mqtts"), "://" and its host without the port. A bracketed IPv6 host
// is kept whole with its brackets.
std::string enrollment_mqtt_url(std::string_view mqtt_broker);

}  // namespace vandrel::daemon
