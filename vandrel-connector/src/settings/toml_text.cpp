/*
 * Writes parsed toml++ values back as TOML text and strips settings text out of toml++ error
 * descriptions. toml_document writes one "key = value" line per top-level entry, and append_value
 * recurses through tables and arrays in inline form. The toml_text overloads supply dates and
 * times. toml_error_description scans the description quote by quote, keeps the words that toml++
 * quotes after "expected" or "or", and hands the remaining stretches to append_unquoted, which
 * hides numbers after "saw ".
 */
#include "settings/toml_text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <string_view>

namespace vandrel::daemon {

namespace {

void append_key(std::string& out, std::string_view key) {
    // A key made only of ASCII letters, digits, '_' and '-' is written bare. Any other key,
    // including the empty one, is written as a quoted basic string, since TOML allows neither of
    // those bare.
    const bool bare = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
               c == '-';
    });
    if (bare) {
        out.append(key);
    } else {
        out.append(toml_basic_string(key));
    }
}

void append_float(std::string& out, double value) {
    // TOML spells NaN and infinity as words; the sign of a NaN comes from its sign bit, because
    // comparing a NaN with zero tells nothing.
    if (std::isnan(value)) {
        out.append(std::signbit(value) ? "-nan" : "nan");
        return;
    }
    if (std::isinf(value)) {
        out.append(value < 0 ? "-inf" : "inf");
        return;
    }
    // The shortest text that reads back as the same number; "3" would read as an integer.
    const auto text = fmt::format("{}", value);
    out.append(text);
    // For example, 3.0 formats as "3" and gets ".0" appended. A text that already has a '.' or an
    // exponent reads back as a float and is left alone.
    if (text.find_first_of(".e") == std::string::npos) {
        out.append(".0");
    }
}

void append_value(std::string& out, const toml::node& node);

// Writes "{ a = 1, b = 2 }", with a space inside each brace and ", " between entries.
void append_inline_table(std::string& out, const toml::table& table) {
    out.push_back('{');
    bool first = true;
    for (auto&& [key, node] : table) {
        out.append(first ? " " : ", ");
        first = false;
        append_key(out, key.str());
        out.append(" = ");
        append_value(out, node);
    }
    // If first is still true, no entry was written, and the result is "{}".
    out.append(first ? "}" : " }");
}

void append_value(std::string& out, const toml::node& node) {
    switch (node.type()) {
        case toml::node_type::table:
            append_inline_table(out, *node.as_table());
            break;
        case toml::node_type::array: {
            // Arrays are inline at any depth, with ", " between elements and no spaces inside the
            // brackets, as in "[1, [2, 3]]".
            out.push_back('[');
            bool first = true;
            for (const auto& element : *node.as_array()) {
                if (!first) {
                    out.append(", ");
                }
                first = false;
                append_value(out, element);
            }
            out.push_back(']');
            break;
        }
        case toml::node_type::string:
            out.append(toml_basic_string(node.as_string()->get()));
            break;
        case toml::node_type::integer:
            fmt::format_to(std::back_inserter(out), "{}", node.as_integer()->get());
            break;
        case toml::node_type::floating_point:
            append_float(out, node.as_floating_point()->get());
            break;
        case toml::node_type::boolean:
            out.append(node.as_boolean()->get() ? "true" : "false");
            break;
        case toml::node_type::date:
            out.append(toml_text(node.as_date()->get()));
            break;
        case toml::node_type::time:
            out.append(toml_text(node.as_time()->get()));
            break;
        case toml::node_type::date_time:
            out.append(toml_text(node.as_date_time()->get()));
            break;
        case toml::node_type::none:
            break;
    }
}

// toml++'s own text between quoted pieces, with the numbers it read from the settings text (a date's month,
// day, hour, minute or second out of range: "saw 65") taken out.
void append_unquoted(std::string& out, std::string_view text) {
    // For each "saw ", the text up to and including it is copied, and a run of digits right after
    // it becomes "<redacted>". So "saw 65" gives "saw <redacted>", while after "saw x" nothing is
    // hidden and the search resumes at the 'x'.
    constexpr std::string_view kSaw = "saw ";
    for (auto at = text.find(kSaw); at != std::string_view::npos; at = text.find(kSaw)) {
        auto digits = at + kSaw.size();
        auto end = digits;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9') {
            ++end;
        }
        out.append(text.substr(0, digits));
        if (end > digits) {
            out.append("<redacted>");
        }
        text.remove_prefix(end);
    }
    out.append(text);
}

}  // namespace

std::string toml_basic_string(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
            case '"':
                out.append("\\\"");
                break;
            case '\\':
                out.append("\\\\");
                break;
            case '\b':
                out.append("\\b");
                break;
            case '\t':
                out.append("\\t");
                break;
            case '\n':
                out.append("\\n");
                break;
            case '\f':
                out.append("\\f");
                break;
            case '\r':
                out.append("\\r");
                break;
            default:
                // TOML allows neither the other controls nor DEL raw in a basic string.
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                    fmt::format_to(std::back_inserter(out), "\\u{:04X}", static_cast<unsigned char>(c));
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
    return out;
}

std::string toml_text(const toml::date& date) {
    return fmt::format("{:04}-{:02}-{:02}", date.year, date.month, date.day);
}

std::string toml_text(const toml::time& time) {
    auto text = fmt::format("{:02}:{:02}:{:02}", time.hour, time.minute, time.second);
    // A zero or out-of-range nanosecond gives no fraction. Otherwise the nine digits lose their
    // trailing zeros, so 999000000 becomes ".999"; since the value is non-zero, find_last_not_of
    // always finds a digit.
    if (time.nanosecond != 0 && time.nanosecond <= 999'999'999U) {
        auto fraction = fmt::format("{:09}", time.nanosecond);
        fraction.erase(fraction.find_last_not_of('0') + 1);
        text.push_back('.');
        text.append(fraction);
    }
    return text;
}

std::string toml_text(const toml::date_time& date_time) {
    auto text = toml_text(date_time.date) + 'T' + toml_text(date_time.time);
    if (date_time.offset) {
        int minutes = date_time.offset->minutes;
        // A zero offset is written "Z", and any other offset as a sign plus HH:MM: -420 minutes
        // gives "-07:00".
        if (minutes == 0) {
            text.push_back('Z');
        } else {
            text.push_back(minutes < 0 ? '-' : '+');
            minutes = std::abs(minutes);
            fmt::format_to(std::back_inserter(text), "{:02}:{:02}", minutes / 60, minutes % 60);
        }
    }
    return text;
}

std::string toml_document(const toml::table& table) {
    std::string out;
    // Top-level tables are also written inline on their key's line instead of under a [section]
    // header, so each top-level key takes exactly one line.
    for (auto&& [key, node] : table) {
        append_key(out, key.str());
        out.append(" = ");
        append_value(out, node);
        out.push_back('\n');
    }
    return out;
}

// from marks the start of the part of the description not yet written; each pass either keeps one
// of toml++'s own quoted words and moves on, or hides the rest and returns.
std::string toml_error_description(std::string_view description) {
    std::string out;
    std::size_t from = 0;
    for (;;) {
        const auto open = description.find('\'', from);
        if (open == std::string_view::npos) {
            append_unquoted(out, description.substr(from));
            return out;
        }
        const auto before = description.substr(0, open);
        const auto close = description.find('\'', open + 1);
        // toml++ quotes the characters it expected only after these words; they never hold settings text,
        // since everything before them is toml++'s own.
        if ((before.ends_with("expected ") || before.ends_with(" or ")) && close != std::string_view::npos) {
            append_unquoted(out, description.substr(from, open - from));
            out.append(description.substr(open, close + 1 - open));
            from = close + 1;
            continue;
        }
        // The settings text may hold quotes of its own, so its end is the description's last quote.
        append_unquoted(out, description.substr(from, open - from));
        out.append("<redacted>");
        const auto last = description.rfind('\'');
        if (last > open) {
            append_unquoted(out, description.substr(last + 1));
        }
        return out;
    }
}

}  // namespace vandrel::daemon
