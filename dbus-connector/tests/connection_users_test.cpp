// The table of callers' connections: one question per connection at a time, places of its own for the calls
// waiting behind it, answers remembered, and room made only by connections whose user is known.

#include "connection_users.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vandrel::dbus {
namespace {

using Users = ConnectionUsers<std::string>;
using Step = Users::Step;

// Takes a call named `call` of `sender`, and tells what became of it.
Step take(Users& users, const std::string& sender, std::string call, Users::User* user = nullptr) {
    auto taken = users.take(sender, call);
    if (user != nullptr) {
        *user = taken.user;
    }
    return taken.step;
}

TEST(ConnectionUsers, EachConnectionIsAskedAboutOnceAndItsCallsWaitInPlacesOfTheirOwn) {
    Users users(ConnectionBounds{8, 3});
    EXPECT_EQ(take(users, ":1.1", "a1"), Step::Ask);
    EXPECT_EQ(take(users, ":1.1", "a2"), Step::Wait);
    EXPECT_EQ(take(users, ":1.1", "a3"), Step::Wait);
    // The first connection's places are full: it alone is refused.
    EXPECT_EQ(take(users, ":1.1", "a4"), Step::Busy);
    EXPECT_EQ(take(users, ":1.2", "b1"), Step::Ask);

    EXPECT_EQ(users.told(":1.1", 1000), (std::vector<std::string>{"a1", "a2", "a3"}));
    Users::User user;
    EXPECT_EQ(take(users, ":1.1", "a5", &user), Step::Known);
    EXPECT_EQ(user, Users::User(1000));
    // The caller had left: remembered as such, and its queued calls are not asked about again.
    EXPECT_EQ(users.told(":1.2", std::nullopt), (std::vector<std::string>{"b1"}));
    user = 0;
    EXPECT_EQ(take(users, ":1.2", "b2", &user), Step::Known);
    EXPECT_EQ(user, std::nullopt);

    // A failed question forgets the connection: its next call asks again.
    EXPECT_EQ(take(users, ":1.3", "c1"), Step::Ask);
    EXPECT_EQ(take(users, ":1.3", "c2"), Step::Wait);
    EXPECT_EQ(users.not_told(":1.3"), (std::vector<std::string>{"c1", "c2"}));
    EXPECT_EQ(take(users, ":1.3", "c3"), Step::Ask);
    EXPECT_EQ(users.size(), 3U);

    // An answer about a connection not being asked about hands back nothing and changes nothing.
    EXPECT_TRUE(users.told(":1.1", 0).empty());
    EXPECT_TRUE(users.not_told(":1.9").empty());
    EXPECT_EQ(take(users, ":1.1", "a6", &user), Step::Known);
    EXPECT_EQ(user, Users::User(1000));
}

TEST(ConnectionUsers, AKnownConnectionGivesItsPlaceTheOneThatCalledLeastRecentlyFirst) {
    Users users(ConnectionBounds{3, 2});
    for (const std::string sender : {":1.1", ":1.2", ":1.3"}) {
        ASSERT_EQ(take(users, sender, "first"), Step::Ask);
        ASSERT_EQ(users.told(sender, 7).size(), 1U);
    }
    // :1.1 calls again, so :1.2 called least recently.
    EXPECT_EQ(take(users, ":1.1", "again"), Step::Known);
    EXPECT_EQ(take(users, ":1.4", "new"), Step::Ask);
    EXPECT_EQ(users.size(), 3U);
    EXPECT_EQ(take(users, ":1.1", "kept"), Step::Known);
    EXPECT_EQ(take(users, ":1.3", "kept"), Step::Known);
    // :1.2 was forgotten and asks again, taking the place of :1.1 (:1.3 called since).
    EXPECT_EQ(take(users, ":1.2", "forgotten"), Step::Ask);
    EXPECT_EQ(take(users, ":1.3", "kept"), Step::Known);
    // The last known one gives its place; then every place is held by a connection being asked about.
    EXPECT_EQ(take(users, ":1.1", "forgotten"), Step::Ask);
    EXPECT_EQ(take(users, ":1.5", "new"), Step::Busy);
    EXPECT_EQ(take(users, ":1.3", "forgotten"), Step::Busy);
    EXPECT_EQ(users.size(), 3U);
}

TEST(ConnectionUsers, ConnectionsBeingAskedAboutKeepTheirPlaces) {
    Users users(ConnectionBounds{2, 2});
    EXPECT_EQ(take(users, ":1.1", "a"), Step::Ask);
    EXPECT_EQ(take(users, ":1.2", "b"), Step::Ask);
    // Every place is held by a question: a newcomer is refused, and the two still wait in theirs.
    EXPECT_EQ(take(users, ":1.3", "c"), Step::Busy);
    EXPECT_EQ(take(users, ":1.1", "a2"), Step::Wait);
    EXPECT_EQ(users.told(":1.1", 1).size(), 2U);
    // Once one is known, it makes room.
    EXPECT_EQ(take(users, ":1.3", "c2"), Step::Ask);
    EXPECT_EQ(users.told(":1.2", 2), (std::vector<std::string>{"b"}));
    EXPECT_EQ(users.size(), 2U);

    users.clear();
    EXPECT_EQ(users.size(), 0U);
    EXPECT_EQ(take(users, ":1.2", "b3"), Step::Ask);
}

}  // namespace
}  // namespace vandrel::dbus
