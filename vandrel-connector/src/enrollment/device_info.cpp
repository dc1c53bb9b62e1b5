/*
 * Reads the two configuration files enrollment needs and takes one value from each. A line scanner
 * finds the server UUID in nymead's "[nymead]" section, and the JSON reader fills `MenderConfig`,
 * whose first server URL is matched against the cloud domain table to pick the API base URL. Both
 * files go through `read_configuration`, so a missing or non-UTF-8 file becomes a `FileRead` error
 * that carries its path.
 */
#include "enrollment/device_info.hpp"

#include "enrollment/cloud_domains.hpp"
#include "settings/text.hpp"

#include <fmt/format.h>

namespace vandrel::daemon::enrollment {

namespace {

// Takes the place of a file path in the unknown-domain error, so its text reads "Failed to parse
// mender_conf_derivation: Unknown Mender server URL domain: ...".
constexpr std::string_view kDerivationPath = "mender_conf_derivation";

// Unicode white space, as the file is UTF-8; a carriage return of a Windows line end goes with it.
std::string_view trim(std::string_view text) {
    return trim_unicode(text);
}

// The whole file as UTF-8 text.
boost::system::result<std::string, DeviceInfoError> read_configuration(const std::filesystem::path& path) {
    using Result = boost::system::result<std::string, DeviceInfoError>;
    auto text = read_utf8_file(path);
    if (!text) {
        return Result(boost::system::in_place_error, DeviceInfoError::file_read(path, text.error()));
    }
    return Result(boost::system::in_place_value, std::move(*text));
}

}  // namespace

std::optional<std::string> nymea_server_uuid_from_text(std::string_view text) {
    // A header sets the section for every later line, so keys before the first header or under any
    // other header are ignored.
    bool in_section = false;
    while (!text.empty()) {
        const auto end = text.find('\n');
        auto line = trim(text.substr(0, end));
        // With no newline left, `end` is npos: the line takes the rest of the text and `text` is
        // emptied, so this is the last pass of the loop.
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (line.empty()) {
            continue;
        }
        if (line.front() == '[' && line.back() == ']') {
            in_section = line == "[nymead]";
            continue;
        }
        // The trimmed line is matched as it stands, so the key must be written "uuid=" with no
        // space before the sign.
        if (!in_section || !line.starts_with("uuid=")) {
            continue;
        }
        auto value = trim(line.substr(5));
        // Braces are stripped repeatedly at both ends, so "{abc}" and "{{abc}}" both give "abc". A
        // value left empty, such as "{}", is skipped, and a later uuid line can still supply one.
        while (!value.empty() && value.front() == '{') {
            value.remove_prefix(1);
        }
        while (!value.empty() && value.back() == '}') {
            value.remove_suffix(1);
        }
        if (!value.empty()) {
            return std::string(value);
        }
    }
    return std::nullopt;
}

boost::system::result<std::string, DeviceInfoError> read_nymea_server_uuid(
    const std::filesystem::path& path) {
    using Result = boost::system::result<std::string, DeviceInfoError>;
    auto text = read_configuration(path);
    if (!text) {
        return Result(boost::system::in_place_error, text.error());
    }
    auto uuid = nymea_server_uuid_from_text(*text);
    if (!uuid) {
        return Result(boost::system::in_place_error, DeviceInfoError::of(DeviceInfoError::Kind::NoNymeaUuid));
    }
    return std::move(*uuid);
}

boost::system::result<std::string, DeviceInfoError> api_url_from_mender_config(
    std::string_view text, const std::filesystem::path& path) {
    using Result = boost::system::result<std::string, DeviceInfoError>;
    auto config = json::from_text<MenderConfig>(text);
    if (!config) {
        return Result(boost::system::in_place_error,
                      DeviceInfoError::parse_error(path, config.error().to_string()));
    }
    if (config->servers.empty()) {
        return Result(boost::system::in_place_error,
                      DeviceInfoError::of(DeviceInfoError::Kind::NoMenderServerUrl));
    }
    const auto& server_url = config->servers.front().server_url;
    for (const auto& cloud : kCloudDomains) {
        if (server_url.find(cloud.domain) != std::string::npos) {
            return std::string(cloud.api_base_url);
        }
    }
    return Result(
        boost::system::in_place_error,
        DeviceInfoError::parse_error(std::string(kDerivationPath),
                                     fmt::format("Unknown Mender server URL domain: {}", server_url)));
}

boost::system::result<std::string, DeviceInfoError> derive_enrollment_api_url(
    const std::filesystem::path& path) {
    auto text = read_configuration(path);
    if (!text) {
        // The read error is returned unchanged, since both functions use the same result type.
        return text;
    }
    return api_url_from_mender_config(*text, path);
}

}  // namespace vandrel::daemon::enrollment
