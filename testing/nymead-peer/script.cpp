/*
 * Builds what the test peer sends. A Reply describes one scripted answer and how it is delivered,
 * and message_for turns it into a reply message for a given request id. HelloConfig converts the
 * greeting to and from params. Script hands out replies from ordered rules whose params pattern
 * fits the request, and wire_text and split_text turn a message into the text written, optionally
 * in pieces.
 */
#include "script.hpp"

#include "json/writer.hpp"

#include <algorithm>
#include <utility>

namespace vandrel::testing {

using nlohmann::json;

Reply Reply::success(json params) {
    Reply r;
    r.params = std::move(params);
    return r;
}

Reply Reply::success_without_params() {
    Reply r;
    // No "params" key is written for this reply.
    r.params.reset();
    return r;
}

Reply Reply::failure(std::string error_text) {
    Reply r;
    r.kind = Kind::Error;
    r.params.reset();
    r.error_text = std::move(error_text);
    return r;
}

Reply Reply::unauthorized(std::string error_text) {
    // The same as a failure except for the status word.
    Reply r = failure(std::move(error_text));
    r.kind = Kind::Unauthorized;
    return r;
}

Reply Reply::never() {
    Reply r;
    // message_for gives no message for this kind, so the request goes unanswered.
    r.kind = Kind::Never;
    return r;
}

Reply Reply::delayed(std::chrono::milliseconds d) const {
    // Each modifier changes a copy, so modifiers chain and a stored Reply stays as it was.
    Reply r = *this;
    r.delay = d;
    return r;
}

Reply Reply::twice() const {
    Reply r = *this;
    r.copies = 2;
    return r;
}

Reply Reply::with_id(std::int64_t reply_id) const {
    Reply r = *this;
    r.id = reply_id;
    return r;
}

Reply Reply::with_id_offset(std::int64_t offset) const {
    Reply r = *this;
    r.id_offset = offset;
    return r;
}

Reply Reply::hold() const {
    Reply r = *this;
    r.held = true;
    return r;
}

Reply Reply::split(std::vector<std::size_t> sizes, std::chrono::milliseconds pause) const {
    Reply r = *this;
    r.chunks = std::move(sizes);
    r.chunk_pause = pause;
    return r;
}

std::optional<json> Reply::message_for(std::int64_t request_id) const {
    json m = json::object();
    // A fixed id wins over request id plus offset; request 7 with offset -1 answers as 6.
    m["id"] = id.value_or(request_id + id_offset);
    switch (kind) {
        case Kind::Never:
            return std::nullopt;
        case Kind::Success:
            m["status"] = "success";
            break;
        case Kind::Error:
            m["status"] = "error";
            break;
        case Kind::Unauthorized:
            m["status"] = "unauthorized";
            break;
    }
    if (params) {
        m["params"] = *params;
    }
    // Every non-success reply carries "error", even with empty text.
    if (kind != Kind::Success) {
        m["error"] = error_text;
    }
    return m;
}

json HelloConfig::to_params() const {
    json p = json::object();
    p["authenticationRequired"] = authentication_required;
    p["initialSetupRequired"] = initial_setup_required;
    p["language"] = language;
    p["locale"] = locale;
    p["name"] = name;
    // Optional fields are written only when set.
    if (authenticated) {
        p["authenticated"] = *authenticated;
    }
    p["cacheHashes"] = cache_hashes;
    p["experiences"] = experiences;
    p["permissionScopes"] = permission_scopes;
    if (username) {
        p["username"] = *username;
    }
    // nymead's key really holds a blank.
    p["protocol version"] = protocol_version;
    p["pushButtonAuthAvailable"] = push_button_auth_available;
    p["server"] = server;
    p["uuid"] = uuid;
    p["version"] = version;
    return p;
}

namespace {

// Unwraps std::optional so that get<> reads the inner type.
template <class T>
struct Stored {
    using type = T;
};
template <class T>
struct Stored<std::optional<T>> {
    using type = T;
};

// A key left out or null keeps the default.
template <class T>
void take(const json& params, const char* key, T& out) {
    if (auto it = params.find(key); it != params.end() && !it->is_null()) {
        out = it->get<typename Stored<T>::type>();
    }
}

}  // namespace

HelloConfig HelloConfig::from_params(const json& params) {
    HelloConfig h;
    take(params, "authenticationRequired", h.authentication_required);
    take(params, "initialSetupRequired", h.initial_setup_required);
    take(params, "language", h.language);
    take(params, "locale", h.locale);
    take(params, "name", h.name);
    take(params, "authenticated", h.authenticated);
    take(params, "username", h.username);
    take(params, "protocol version", h.protocol_version);
    take(params, "pushButtonAuthAvailable", h.push_button_auth_available);
    take(params, "server", h.server);
    take(params, "uuid", h.uuid);
    take(params, "version", h.version);
    // Unlike take, these three copy the value even when it is null.
    for (auto [key, member] :
         {std::pair{"cacheHashes", &h.cache_hashes}, std::pair{"experiences", &h.experiences},
          std::pair{"permissionScopes", &h.permission_scopes}}) {
        if (auto it = params.find(key); it != params.end()) {
            *member = *it;
        }
    }
    return h;
}

// An object pattern matches when each of its keys is present in params and matches recursively;
// extra keys are allowed. {"a":{"b":1}} matches {"a":{"b":1,"c":2},"d":3}. Anything else, arrays
// included, must be equal.
bool params_match(const json& pattern, const json& params) {
    if (!pattern.is_object()) {
        return pattern == params;
    }
    if (!params.is_object()) {
        return false;
    }
    return std::all_of(pattern.items().begin(), pattern.items().end(), [&](const auto& member) {
        auto it = params.find(member.key());
        return it != params.end() && params_match(member.value(), *it);
    });
}

void Script::add(Rule rule) {
    // A rule without replies would never answer, so it is dropped.
    if (!rule.replies.empty()) {
        rules_.push_back(std::move(rule));
    }
}

// The first fitting rule in insertion order answers. With keep_last, its final reply is kept and
// repeats; otherwise an emptied rule is skipped and later rules get their turn.
std::optional<Reply> Script::take(const std::string& method, const json& params) {
    for (auto& rule : rules_) {
        if (rule.method != method || rule.replies.empty()) {
            continue;
        }
        if (rule.match && !params_match(*rule.match, params)) {
            continue;
        }
        Reply r = rule.replies.front();
        if (rule.replies.size() > 1 || !rule.keep_last) {
            rule.replies.pop_front();
        }
        return r;
    }
    return std::nullopt;
}

std::string wire_text(const json& message, bool line_feed) {
    vandrel::json::Writer w(vandrel::json::Layout::compact());
    w.value(message);
    auto text = w.finish();
    // Falls back to nlohmann's dump when the writer gives no text.
    std::string out = text ? std::move(*text) : message.dump();
    if (line_feed) {
        out.push_back('\n');
    }
    return out;
}

json notification_message(std::int64_t id, const std::string& name, const json& params) {
    json m = json::object();
    m["id"] = id;
    m["notification"] = name;
    m["params"] = params;
    return m;
}

// Sizes are used in order and the last one repeats; 0 counts as 1. "abcdefg" with {2, 3} gives
// "ab", "cde", "fg". No sizes give one piece, and empty text gives none.
std::vector<std::string> split_text(const std::string& text, const std::vector<std::size_t>& sizes) {
    std::vector<std::string> pieces;
    std::size_t pos = 0;
    std::size_t i = 0;
    while (pos < text.size()) {
        std::size_t size =
            sizes.empty() ? text.size() : std::max<std::size_t>(1, sizes[std::min(i, sizes.size() - 1)]);
        pieces.push_back(text.substr(pos, size));
        pos += size;
        ++i;
    }
    return pieces;
}

}  // namespace vandrel::testing
