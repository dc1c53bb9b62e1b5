/*
 * Tests for reading the handshake records from JSON value trees: the hello reply, the lists it
 * carries and the reply to a notification subscription. Each test builds a tree with
 * nlohmann::json and passes it to js::from_value or to one of the list readers. It then checks
 * either the fields read or the exact error text, so any change to a message wording or a key
 * spelling fails here. The list table passes readers with different result types through count_of,
 * so one loop can check null, empty, wrong-kind and bad-element input for all of them.
 */
#include "nymea/handshake.hpp"

#include "json/reader.hpp"
#include "json/tree_codec.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace vandrel::nymea {
namespace handshake_test {
namespace {

using nlohmann::json;
namespace js = vandrel::json;

// One UUID text is used both in the canned reply and, once parsed, as the expected value, so the
// two agree only if the reader accepts this lower-case hyphenated form.
constexpr const char* kServerUuid = "6f1c2a9e-8d3b-5e47-a1f0-2b9c4d7e3a58";

// A reply with the scalar keys only; no list key and no username is present, so each optional
// field starts out absent and tests add keys as they need them.
json hello_reply() {
    return json{{"authenticationRequired", false},
                {"initialSetupRequired", true},
                {"language", "de"},
                {"locale", "de_DE"},
                {"name", "nymea"},
                {"protocol version", "8.1"},
                {"pushButtonAuthAvailable", false},
                {"server", "nymead"},
                {"uuid", kServerUuid},
                {"version", "1.9.0"}};
}

// The expected value for the uuid field, parsed by the same parse_uuid whose error texts the UUID
// tests below check.
js::Uuid server_uuid() {
    return js::parse_uuid(kServerUuid).value();
}

TEST(Hello, ReadsTheKeysTheHandshakeUsesAndLeavesTheOptionalOnesNone) {
    auto hello = js::from_value<Hello>(hello_reply());
    ASSERT_TRUE(hello.has_value()) << hello.error().to_string();
    EXPECT_EQ(hello->uuid, server_uuid());
    EXPECT_TRUE(hello->initial_setup_required);
    EXPECT_FALSE(hello->authentication_required);
    EXPECT_EQ(hello->protocol_version, "8.1");
    EXPECT_EQ(hello->locale, "de_DE");
    EXPECT_FALSE(hello->authenticated);
    EXPECT_FALSE(hello->cache_hashes);
    EXPECT_FALSE(hello->experiences);
    EXPECT_FALSE(hello->permission_scopes);
    EXPECT_FALSE(hello->username);

    // Explicit nulls for the optional keys must read as none, just like absent keys, and not as
    // empty lists.
    json nulls = hello_reply();
    for (const char* key : {"authenticated", "cacheHashes", "experiences", "permissionScopes", "username"}) {
        nulls[key] = nullptr;
    }
    auto with_nulls = js::from_value<Hello>(nulls);
    ASSERT_TRUE(with_nulls.has_value()) << with_nulls.error().to_string();
    EXPECT_FALSE(with_nulls->experiences);
    EXPECT_FALSE(with_nulls->permission_scopes);
}

// Elements may be objects or positional arrays: the second experience, ["Evse", "0.3"], reads as
// name then version.
TEST(Hello, ReadsItsListsElementByElement) {
    json reply = hello_reply();
    reply["cacheHashes"] = json::array({json{{"hash", "abc"}, {"method", "Integrations.GetThingClasses"}}});
    reply["experiences"] =
        json::array({json{{"name", "Energy"}, {"version", "1.0"}}, json::array({"Evse", "0.3"})});
    reply["permissionScopes"] =
        json::array({"PermissionScopeAdmin", json{{"PermissionScopeControlThings", nullptr}}});
    reply["username"] = "installer";
    auto hello = js::from_value<Hello>(reply);
    ASSERT_TRUE(hello.has_value()) << hello.error().to_string();
    ASSERT_EQ(hello->cache_hashes->size(), 1u);
    EXPECT_EQ((*hello->cache_hashes)[0].method, "Integrations.GetThingClasses");
    ASSERT_EQ(hello->experiences->size(), 2u);
    EXPECT_EQ((*hello->experiences)[1].name, "Evse");
    EXPECT_EQ((*hello->experiences)[1].version, "0.3");
    EXPECT_EQ(*hello->permission_scopes,
              (std::vector<PermissionScope>{PermissionScope::PermissionScopeAdmin,
                                            PermissionScope::PermissionScopeControlThings}));
    EXPECT_EQ(hello->username, "installer");
}

// The key is spelt with a space; the camel-case spelling is skipped as an unknown key, so the
// required field is reported missing.
TEST(Hello, ProtocolVersionKeyHoldsABlank) {
    json reply = hello_reply();
    reply.erase("protocol version");
    reply["protocolVersion"] = "8.1";
    auto hello = js::from_value<Hello>(reply);
    ASSERT_FALSE(hello.has_value());
    EXPECT_EQ(hello.error().to_string(), "missing field `protocol version`");
}

// Upper-case digits, braces, a lower-case URN prefix and the form without hyphens all read to the
// same UUID.
TEST(Hello, ServerUuidReadsFromEveryForm) {
    for (const char* form :
         {"6F1C2A9E-8D3B-5E47-A1F0-2B9C4D7E3A58", "{6f1c2a9e-8d3b-5e47-a1f0-2b9c4d7e3a58}",
          "urn:uuid:6f1c2a9e-8d3b-5e47-a1f0-2b9c4d7e3a58", "6f1c2a9e8d3b5e47a1f02b9c4d7e3a58"}) {
        json reply = hello_reply();
        reply["uuid"] = form;
        auto hello = js::from_value<Hello>(reply);
        ASSERT_TRUE(hello.has_value()) << form << ": " << hello.error().to_string();
        EXPECT_EQ(hello->uuid, server_uuid()) << form;
    }
    // The URN prefix is accepted only in lower case; an upper-case prefix fails, and the error
    // names the character it stopped at.
    json reply = hello_reply();
    reply["uuid"] = "URN:UUID:6f1c2a9e-8d3b-5e47-a1f0-2b9c4d7e3a58";
    auto hello = js::from_value<Hello>(reply);
    ASSERT_FALSE(hello.has_value());
    EXPECT_EQ(hello.error().to_string(), "UUID parsing failed: invalid character: found `U` at 1");
}

// The list readers of the handshake records: what null and other non-arrays give, and that a
// bad element fails the whole list with its own error.
struct ListCase {
    const char* name;
    std::function<js::Result<std::size_t>(json)> read;  // element count; -1 for none
    json good;
    json bad_element;
    std::string bad_error;
    // True when the reader returns an optional list, so null reads as none; false when null must
    // be a type error.
    bool optional;
};

// Wraps a list reader as a function that returns the element count, so readers of a plain list and
// of an optional list fit one table.
template <class R>
std::function<js::Result<std::size_t>(json)> count_of(R (*reader)(json)) {
    return [reader](json v) -> js::Result<std::size_t> {
        auto r = reader(std::move(v));
        if (!r)
            return r.error();
        // Chosen at compile time: only an optional list has has_value after one dereference; none
        // becomes the largest size_t, which the field comment above calls -1.
        if constexpr (requires { r->has_value(); }) {
            return *r ? (*r)->size() : static_cast<std::size_t>(-1);
        } else {
            return r->size();
        }
    };
}

TEST(HandshakeLists, NullArraysAndBadElements) {
    std::vector<ListCase> cases{
        {"experiences", count_of(&deserialize_experience_list), json::array({json::array({"Energy", "1.0"})}),
         1, "invalid type: integer `1`, expected struct Experience", true},
        {"cacheHashes", count_of(&deserialize_cache_hash_list),
         json::array({json{{"hash", "h"}, {"method", "m"}}}), json{{"hash", "h"}}, "missing field `method`",
         true},
        {"permissionScopes", count_of(&deserialize_permission_scope_list),
         json::array({"PermissionScopeNone"}), json::object(),
         "invalid value: map, expected map with a single key", true},
        {"strings", count_of(&deserialize_string_list), json::array({"Hems"}), nullptr,
         "invalid type: null, expected a string", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto good = c.read(c.good);
        ASSERT_TRUE(good.has_value()) << good.error().to_string();
        EXPECT_EQ(*good, 1u);
        auto empty = c.read(json::array());
        ASSERT_TRUE(empty.has_value());
        EXPECT_EQ(*empty, 0u);

        // Only the optional readers accept null at the top level; the string list rejects it with
        // the same sequence error that an object gets below.
        auto null = c.read(nullptr);
        if (c.optional) {
            ASSERT_TRUE(null.has_value());
            EXPECT_EQ(*null, static_cast<std::size_t>(-1));
        } else {
            ASSERT_FALSE(null.has_value());
            EXPECT_EQ(null.error().to_string(), "invalid type: null, expected a sequence");
        }
        auto object = c.read(json{{"a", 1}});
        ASSERT_FALSE(object.has_value());
        EXPECT_EQ(object.error().to_string(), "invalid type: map, expected a sequence");

        // The list runs good, good, bad: the result is the bad element's own error text with no
        // position added, and the two good elements are discarded.
        json third_bad = c.good;
        third_bad.push_back(c.good[0]);
        third_bad.push_back(c.bad_element);
        auto bad = c.read(third_bad);
        ASSERT_FALSE(bad.has_value());
        EXPECT_EQ(bad.error().to_string(), c.bad_error);
    }
}

// Each string is quoted, with quote, backslash and newline escaped by a backslash, and items are
// joined by a comma and a space; an empty list prints as [].
TEST(HandshakeLists, NamespacesPrintInTheirDebugForm) {
    EXPECT_EQ(debug_string_list({"Hems", "Integrations"}), R"(["Hems", "Integrations"])");
    EXPECT_EQ(debug_string_list({}), "[]");
    EXPECT_EQ(debug_string_list({"a\"b\\c\n"}), R"(["a\"b\\c\n"])");
}

// enabled being false does not clear the list: the namespaces are read as given.
TEST(SetNotificationStatus, ReadsTheSubscribedNamespacesWhateverTheFlag) {
    auto status = js::from_value<SetNotificationStatus>(
        json{{"enabled", false}, {"namespaces", json::array({"Hems", "Integrations"})}});
    ASSERT_TRUE(status.has_value()) << status.error().to_string();
    EXPECT_FALSE(status->enabled);
    EXPECT_EQ(status->namespaces, (std::vector<std::string>{"Hems", "Integrations"}));
}

}  // namespace
}  // namespace handshake_test
}  // namespace vandrel::nymea
