/*
 * Parses and prints the addresses found in the settings. parse_url splits MQTT URLs into scheme,
 * host and port. parse_socket_address and format_socket_address handle listening addresses, either
 * IPv4 "a.b.c.d:port" or bracketed IPv6 with a numeric scope. Three helpers build the enrollment
 * broker URL, insert path text before a query, and hide credentials and query values before a URL
 * is logged. parse_decimal is the only number reader, and it takes an upper bound from each
 * caller.
 */
#include "settings/url.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <vector>

namespace vandrel::daemon {

namespace {

constexpr std::string_view kBadSocketAddress = "invalid socket address syntax";

bool is_scheme_char(char c) {
    // The cast to unsigned char keeps bytes from 0x80 upward from reaching std::isalnum as
    // negative values.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

bool is_ipv6(const std::string& text) {
    in6_addr address{};
    return ::inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

// Decimal digits only (no sign, no space), at most `max`.
std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max) {
    // Empty text and any non-digit are refused before from_chars runs. from_chars still fails on
    // values beyond 64 bits, and max bounds the rest: "65536" with a max of 65535 fails.
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value > max) {
        return std::nullopt;
    }
    return value;
}

// Four decimal parts of at most 255 each, without leading zeros, so that "010.0.0.1" is not
// read as an octal address by one tool and a decimal one by another.
std::optional<boost::asio::ip::address_v4> parse_ipv4(std::string_view text) {
    boost::asio::ip::address_v4::bytes_type bytes{};
    for (std::size_t i = 0; i < 4; ++i) {
        // The fourth part runs to the end of the text, so "1.2.3.4.5" fails because its last part
        // "4.5" is not decimal.
        auto dot = i < 3 ? text.find('.') : text.size();
        if (dot == std::string_view::npos) {
            return std::nullopt;
        }
        auto part = text.substr(0, dot);
        auto value = parse_decimal(part, 255);
        if (!value || part.size() > 3 || (part.size() > 1 && part[0] == '0')) {
            return std::nullopt;
        }
        bytes[i] = static_cast<unsigned char>(*value);
        // For the last part, dot equals the size, and min keeps the removal within the text.
        text.remove_prefix(std::min(dot + 1, text.size()));
    }
    return boost::asio::ip::address_v4(bytes);
}

}  // namespace

boost::system::result<Url, AddressError> parse_url(std::string_view text) {
    // The scheme is everything before the first colon; it must start with a letter and hold only
    // letters, digits, '+', '-' and '.'. "localhost:1883" therefore parses with the scheme
    // "localhost" and no host.
    auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(text[0])) ||
        !std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(colon), is_scheme_char)) {
        return AddressError{"relative URL without a base"};
    }
    Url url;
    url.text = std::string(text);
    url.scheme = std::string(text.substr(0, colon));
    auto rest = text.substr(colon + 1);
    // Without "//" there is no authority, so the result keeps only the text and the scheme, with
    // host and port absent.
    if (!rest.starts_with("//")) {
        return url;
    }
    rest.remove_prefix(2);
    auto authority = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
    }
    std::string_view host;
    std::string_view port;
    // The text inside the brackets must pass inet_pton. The host is stored without the brackets
    // and may be followed only by ":port" or by nothing.
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        if (close == std::string_view::npos) {
            return AddressError{"invalid IPv6 address"};
        }
        std::string address(authority.substr(1, close - 1));
        if (!is_ipv6(address)) {
            return AddressError{"invalid IPv6 address"};
        }
        host = authority.substr(0, close + 1);
        auto after = authority.substr(close + 1);
        if (!after.empty() && after[0] != ':') {
            return AddressError{"invalid IPv6 address"};
        }
        port = after.empty() ? after : after.substr(1);
        url.host = std::move(address);
        url.host_is_ipv6 = true;
    } else {
        // Without brackets, the port follows the last colon. "h:" gives an empty port, which
        // leaves the port unset.
        auto last_colon = authority.rfind(':');
        host = authority.substr(0, last_colon);
        port = last_colon == std::string_view::npos ? std::string_view() : authority.substr(last_colon + 1);
        if (host.find_first_of(" <>@[\\]^|") != std::string_view::npos) {
            return AddressError{"invalid domain character"};
        }
        // ":1883" is refused, whereas an authority with neither host nor colon simply leaves the
        // host absent.
        if (host.empty() && last_colon != std::string_view::npos) {
            return AddressError{"empty host"};
        }
        if (!host.empty()) {
            url.host = std::string(host);
        }
    }
    if (!port.empty()) {
        // Both "h:65536" and "h:x" fail here.
        auto value = parse_decimal(port, 65535);
        if (!value) {
            return AddressError{"invalid port number"};
        }
        url.port = static_cast<std::uint16_t>(*value);
    }
    return url;
}

std::string redact_url(std::string_view text) {
    // The stretches to hide, [first, second); one that overlaps or touches another joins it.
    std::vector<std::pair<std::size_t, std::size_t>> hidden;
    const auto slashes = text.find("//");
    const auto start = slashes == std::string_view::npos ? 0 : slashes + 2;
    // Only an '@' after the "//", or anywhere when there is no "//", marks user information.
    if (const auto at = text.rfind('@'); at != std::string_view::npos && at >= start) {
        // Even an empty user name is shown hidden: the record does not tell what was there.
        hidden.emplace_back(start, at);
    }
    // Each "key=value" piece keeps its key; a piece without "=" may be a token on its own.
    const auto hide_values = [&](std::size_t from, std::size_t to) {
        while (from < to) {
            const auto amp = std::min(text.find('&', from), to);
            const auto eq = text.find('=', from);
            // The find for '=' may run past the piece, and comparing it with amp keeps an '=' from
            // a later piece from counting.
            const auto value = eq < amp ? eq + 1 : from;
            if (value < amp) {
                hidden.emplace_back(value, amp);
            }
            from = amp + 1;
        }
    };
    const auto hash = std::min(text.find('#', start), text.size());
    if (const auto question = text.find('?', start); question < hash) {
        hide_values(question + 1, hash);
    }
    if (hash < text.size()) {
        hide_values(hash + 1, text.size());
    }
    // Sorting by start position lets the loop below merge stretches that overlap or touch in a
    // single pass, writing one "<redacted>" for each merged stretch.
    std::sort(hidden.begin(), hidden.end());
    std::string out;
    std::size_t shown = 0;
    for (std::size_t i = 0; i < hidden.size();) {
        auto [first, last] = hidden[i];
        for (++i; i < hidden.size() && hidden[i].first <= last; ++i) {
            last = std::max(last, hidden[i].second);
        }
        out.append(text.substr(shown, first - shown));
        out.append("<redacted>");
        shown = last;
    }
    out.append(text.substr(shown));
    return out;
}

std::string append_url_path(std::string_view url, std::string_view suffix) {
    const auto path_end = std::min(url.find_first_of("?#"), url.size());
    std::string out;
    out.reserve(url.size() + suffix.size());
    out.append(url.substr(0, path_end));
    out.append(suffix);
    out.append(url.substr(path_end));
    return out;
}

boost::system::result<boost::asio::ip::tcp::endpoint, AddressError> parse_socket_address(
    std::string_view text) {
    // The port follows the last colon, so the colons of an IPv6 address stay with the host.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) {
        return AddressError{kBadSocketAddress};
    }
    auto port = parse_decimal(text.substr(colon + 1), 65535);
    if (!port) {
        return AddressError{kBadSocketAddress};
    }
    auto host = text.substr(0, colon);
    // IPv4 is tried first. Anything else must be bracketed IPv6, such as "[fe80::1%2]:80" with
    // scope 2; the scope must be a decimal number of up to 32 bits, so an interface name after '%'
    // fails.
    if (auto v4 = parse_ipv4(host)) {
        return boost::asio::ip::tcp::endpoint(*v4, static_cast<unsigned short>(*port));
    }
    if (host.size() < 2 || host.front() != '[' || host.back() != ']') {
        return AddressError{kBadSocketAddress};
    }
    host = host.substr(1, host.size() - 2);
    std::optional<std::uint64_t> scope;
    if (auto percent = host.find('%'); percent != std::string_view::npos) {
        scope = parse_decimal(host.substr(percent + 1), 0xffffffff);
        if (!scope) {
            return AddressError{kBadSocketAddress};
        }
        host = host.substr(0, percent);
    }
    std::string address_text(host);
    in6_addr raw{};
    if (::inet_pton(AF_INET6, address_text.c_str(), &raw) != 1) {
        return AddressError{kBadSocketAddress};
    }
    boost::asio::ip::address_v6::bytes_type bytes{};
    std::copy(std::begin(raw.s6_addr), std::end(raw.s6_addr), bytes.begin());
    // The scope is 0 when none was given.
    boost::asio::ip::address_v6 v6(bytes, static_cast<unsigned long>(scope.value_or(0)));
    return boost::asio::ip::tcp::endpoint(v6, static_cast<unsigned short>(*port));
}

// IPv6 is printed from its bytes alone, with the scope appended as a number only when it is
// non-zero, so "[fe80::1%2]:80" prints back exactly as it was read.
std::string format_socket_address(const boost::asio::ip::tcp::endpoint& endpoint) {
    auto address = endpoint.address();
    auto port = std::to_string(endpoint.port());
    if (address.is_v4()) {
        return address.to_string() + ":" + port;
    }
    auto v6 = address.to_v6();
    auto scope = v6.scope_id();
    // Without the scope, so that the scope is always printed as the number it was read as.
    auto plain = boost::asio::ip::address_v6(v6.to_bytes()).to_string();
    return "[" + plain + (scope != 0 ? "%" + std::to_string(scope) : "") + "]:" + port;
}

std::string enrollment_mqtt_url(std::string_view mqtt_broker) {
    std::string_view scheme = "mqtts";
    auto rest = mqtt_broker;
    if (auto separator = mqtt_broker.find("://"); separator != std::string_view::npos) {
        scheme = mqtt_broker.substr(0, separator);
        rest = mqtt_broker.substr(separator + 3);
    }
    std::string_view host = rest;
    if (rest.starts_with('[')) {
        // A bracketed IPv6 address holds colons of its own; the port starts after "]".
        if (auto close = rest.find(']'); close != std::string_view::npos) {
            host = rest.substr(0, close + 1);
        }
    } else if (auto colon = rest.find(':'); colon != std::string_view::npos) {
        host = rest.substr(0, colon);
    }
    return std::string(scheme) + "://" + std::string(host);
}

}  // namespace vandrel::daemon
