#pragma once

// What the nymead test peer answers: scripted replies per method, the greeting it gives, and
// the wire form of replies and notifications. Nothing here touches a socket, so the rules can
// be checked on their own.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace vandrel::testing {

// One way of answering one request. The factories give the reply kinds nymead has; the
// modifiers add the misbehaviour a client must survive, and combine freely.
struct Reply {
    enum class Kind { Success, Error, Unauthorized, Never };

    Kind kind = Kind::Success;
    // Success: the params, or none for a success that carries no params at all.
    std::optional<nlohmann::json> params = nlohmann::json::object();
    std::string error_text;
    std::chrono::milliseconds delay{0};
    // 2 answers the request twice.
    int copies = 1;
    // Answer under this id instead of the request's (a negative one is how nymead tags
    // replies to data it could not parse).
    std::optional<std::int64_t> id;
    std::int64_t id_offset = 0;
    // Kept back until the held replies are released, newest first.
    bool held = false;
    // Write the reply in pieces of these sizes (the last size repeats), pausing in between.
    std::vector<std::size_t> chunks;
    std::chrono::milliseconds chunk_pause{5};

    static Reply success(nlohmann::json params = nlohmann::json::object());
    static Reply success_without_params();
    static Reply failure(std::string error_text);
    static Reply unauthorized(std::string error_text = "Unauthorized");
    static Reply never();

    Reply delayed(std::chrono::milliseconds d) const;
    Reply twice() const;
    Reply with_id(std::int64_t reply_id) const;
    Reply with_id_offset(std::int64_t offset) const;
    Reply hold() const;
    Reply split(std::vector<std::size_t> sizes,
                std::chrono::milliseconds pause = std::chrono::milliseconds{5}) const;

    // The reply object for a request with this id (none for Never).
    std::optional<nlohmann::json> message_for(std::int64_t request_id) const;
};

// The params of nymead's "JSONRPC.Hello" reply.
struct HelloConfig {
    std::string uuid = "{3c1d2a56-7b0e-4f5a-9d31-8f2b6c4e9a10}";
    std::string name = "nymea";
    std::string server = "nymea";
    std::string version = "1.11.0";
    std::string protocol_version = "8.3";
    std::string language = "de_DE";
    std::string locale = "de_DE";
    bool initial_setup_required = false;
    bool authentication_required = false;
    bool push_button_auth_available = false;
    std::optional<bool> authenticated;
    std::optional<std::string> username;
    nlohmann::json experiences = nlohmann::json::parse(R"([{"name":"Hems","version":"1.4"}])");
    nlohmann::json cache_hashes =
        nlohmann::json::parse(R"([{"hash":"5b1e8c0f","method":"Integrations.GetThingClasses"}])");
    nlohmann::json permission_scopes = nlohmann::json::parse(R"(["PermissionScopeAdmin"])");

    nlohmann::json to_params() const;
    // Reads the object form of to_params(); keys left out keep their defaults.
    static HelloConfig from_params(const nlohmann::json& params);
};

// True when every member of an object pattern is present in params with a matching value
// (recursively); any other pattern must equal params. Absent params count as null.
bool params_match(const nlohmann::json& pattern, const nlohmann::json& params);

// Scripted answers, looked up by method name and, optionally, params.
class Script {
  public:
    struct Rule {
        std::string method;
        std::optional<nlohmann::json> match;
        std::deque<Reply> replies;
        // The last reply keeps answering once the others are used up; otherwise the rule
        // runs dry and later requests go to the next rule or the peer's own answers.
        bool keep_last = true;
    };

    void add(Rule rule);
    void clear() { rules_.clear(); }
    // The first rule for this method whose pattern matches and that still has a reply.
    std::optional<Reply> take(const std::string& method, const nlohmann::json& params);

  private:
    std::vector<Rule> rules_;
};

// One message as nymead writes it: compact JSON, keys sorted, then an optional line feed.
std::string wire_text(const nlohmann::json& message, bool line_feed = true);

nlohmann::json notification_message(std::int64_t id, const std::string& name, const nlohmann::json& params);

// Splits text into pieces of the given sizes; the last size repeats, a size of 0 counts as 1.
std::vector<std::string> split_text(const std::string& text, const std::vector<std::size_t>& sizes);

}  // namespace vandrel::testing
