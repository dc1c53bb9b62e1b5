/*
 * Parses env-filter style directive text into a list of target prefixes, each with its highest
 * level, and answers whether a given level and target pass. parse splits on commas, turns each
 * piece into a directive, merges repeated targets and then orders the list by target length,
 * longest first. enabled relies on that order, because it stops at the first directive whose
 * target is a prefix of the record's target. from_variable wraps parse with the results for an
 * unset, empty or unparsable variable.
 */
#include "log/filter.hpp"

#include "util/ascii.hpp"

#include <algorithm>
#include <array>

namespace vandrel::log {

namespace {

// False: not a level word. True with `out` empty: "off". (A nested optional here trips a
// false maybe-uninitialized warning of g++ 12 at -O2.)
bool parse_level(std::string_view word, std::optional<Level>& out) {
    // The index is the word's rank: 0 is off, and 1 to 5 map to Level values 0 to 4. A single
    // digit therefore works too, so "3" and "info" both give Level::Info.
    static constexpr std::array<std::string_view, 6> kNames = {"off",  "error", "warn",
                                                               "info", "debug", "trace"};
    for (std::size_t i = 0; i < kNames.size(); ++i) {
        if (util::equals_ignoring_ascii_case(word, kNames[i]) ||
            (word.size() == 1 && word[0] == static_cast<char>('0' + i))) {
            out = i == 0 ? std::nullopt : std::optional<Level>{static_cast<Level>(i - 1)};
            return true;
        }
    }
    return false;
}

// Word characters, ':' and '-', as targets (`mqtt_connector::connector::inbound`) and names
// with a hyphen use them; bytes of multi-byte characters count as word characters.
bool is_target_char(char c) {
    auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) || c == '_' || c == ':' || c == '-' || u >= 0x80;
}

// Leading and trailing white space is dropped, so "info, foo=debug" parses like "info,foo=debug".
std::string_view trim(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
        text.remove_prefix(1);
    }
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
        text.remove_suffix(1);
    }
    return text;
}

}  // namespace

std::optional<Filter> Filter::parse(std::string_view text) {
    Filter filter;
    while (true) {
        auto comma = text.find(',');
        auto piece = trim(text.substr(0, comma));
        if (!piece.empty()) {
            Directive directive;
            auto eq = piece.find('=');
            if (eq == std::string_view::npos) {
                // A bare level keeps the empty target, which every target starts with. It sorts
                // last, so it acts as the default.
                if (std::optional<Level> level; parse_level(piece, level)) {
                    directive.level = level;
                } else {
                    // A bare target enables every level of it.
                    directive.target = std::string(piece);
                    directive.level = Level::Trace;
                }
            } else {
                auto level_word = piece.substr(eq + 1);
                directive.target = std::string(piece.substr(0, eq));
                if (level_word.empty()) {
                    directive.level = Level::Trace;
                } else if (std::optional<Level> level; parse_level(level_word, level)) {
                    directive.level = level;
                } else {
                    return std::nullopt;
                }
                // "=debug" has no target and fails the whole text, while "foo=" enables every
                // level of foo.
                if (directive.target.empty()) {
                    return std::nullopt;
                }
            }
            // The empty target of a bare level passes this check. A piece such as "foo bar" fails
            // it, and with it the whole text.
            if (!std::all_of(directive.target.begin(), directive.target.end(), is_target_char)) {
                return std::nullopt;
            }
            // A later directive for the same target replaces the earlier one.
            auto same = std::find_if(filter.directives_.begin(), filter.directives_.end(),
                                     [&](const Directive& d) { return d.target == directive.target; });
            if (same != filter.directives_.end()) {
                *same = std::move(directive);
            } else {
                filter.directives_.push_back(std::move(directive));
            }
        }
        if (comma == std::string_view::npos) {
            break;
        }
        text.remove_prefix(comma + 1);
    }
    // The sort is stable, so targets of equal length keep their input order. Example:
    // "info,nymea_connector=debug" ends as nymea_connector (Debug), then the empty target (Info).
    std::stable_sort(
        filter.directives_.begin(), filter.directives_.end(),
        [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
    return filter;
}

Filter Filter::from_variable(const std::optional<std::string>& value) {
    static const Filter kInfo = *parse("info");
    if (!value) {
        return kInfo;
    }
    if (value->empty()) {
        return Filter{};
    }
    if (auto parsed = parse(*value)) {
        return std::move(*parsed);
    }
    return kInfo;
}

bool Filter::enabled(Level level, std::string_view target) const {
    for (const auto& directive : directives_) {
        if (target.starts_with(directive.target)) {
            // The first match decides, even when it says off. Level values grow from Error to
            // Trace, so <= passes the given level and every more severe one. With the example
            // above, Debug for "nymea_connector::client" passes and Debug for "other" does not.
            return directive.level && level <= *directive.level;
        }
    }
    return false;
}

}  // namespace vandrel::log
