// The allowance per calling user on a clock of the test's own: what one user spends, another keeps, and the
// table forgets the user idle longest when it is full.

#include "allowance.hpp"
#include "log_capture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace vandrel::dbus {
namespace allowance_test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kFirstRefusal =
    "Too many code challenges: refusing those beyond 10 at once and one every 6 seconds";

class Allowances : public vandrel::testing::LogCaptureTest {
  public:
    // How many of `calls` calls by `uid`, made now, are admitted.
    unsigned admitted(uid_t uid, unsigned calls) {
        unsigned yes = 0;
        for (unsigned i = 0; i < calls; ++i) {
            yes += allowances.admit(uid) ? 1 : 0;
        }
        return yes;
    }

    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + 24h;
    ChallengeAllowances allowances{[this] { return now; }};
};

// A user calling in a loop, far past its rate, costs another user nothing: that one still has its whole
// burst and its own refill; refusals are logged once per run and per user.
TEST_F(Allowances, OneUsersCallsAndRefusalsSpendNoOtherUsersAllowance) {
    constexpr uid_t kFlooder = 65534;
    constexpr uid_t kClaimer = 0;
    EXPECT_EQ(admitted(kFlooder, 100), kChallengeBurst);
    EXPECT_EQ(admitted(kClaimer, kChallengeBurst), kChallengeBurst);
    EXPECT_FALSE(allowances.admit(kClaimer));
    EXPECT_EQ(sink->count(kFirstRefusal), 2U);

    // The flooder keeps calling through every interval: each interval gives each user one call.
    for (int i = 0; i < 5; ++i) {
        now += kChallengeInterval;
        EXPECT_EQ(admitted(kFlooder, 30), 1U) << i;
        EXPECT_EQ(admitted(kClaimer, 1), 1U) << i;
    }
    EXPECT_FALSE(allowances.admit(kClaimer));
    EXPECT_TRUE(sink->contains("Refused 90 code challenges for their rate")) << "the flooder's first run";
    EXPECT_TRUE(sink->contains("Refused 1 code challenges for their rate")) << "the claimer's first run";
    EXPECT_EQ(sink->count(kFirstRefusal), 2U + 5U + 1U);
}

// A full table makes room by forgetting the user whose last call is oldest, refused or not: that user
// starts again with a full burst, while every other keeps what it spent.
TEST_F(Allowances, AFullTableForgetsTheUserIdleLongest) {
    // Every user spends its burst; user 1000 first, then the others a millisecond apart.
    for (uid_t uid = 1000; uid < 1000 + kChallengeCallers; ++uid) {
        ASSERT_EQ(admitted(uid, kChallengeBurst + 1), kChallengeBurst) << uid;
        now += 1ms;
    }
    // A refused call is a call: user 1000 is no longer the one idle longest, user 1001 is.
    EXPECT_FALSE(allowances.admit(1000));
    now += 1ms;

    EXPECT_EQ(admitted(5000, kChallengeBurst + 1), kChallengeBurst) << "a new user takes 1001's place";
    EXPECT_TRUE(sink->contains("Refused 1 code challenges for their rate"))
        << "1001's run, ended by eviction";
    EXPECT_FALSE(allowances.admit(1002)) << "1002 is still held to what it spent";
    EXPECT_FALSE(allowances.admit(1000)) << "1000 is still held to what it spent";
    EXPECT_FALSE(allowances.admit(5000));
    EXPECT_EQ(admitted(1001, kChallengeBurst + 1), kChallengeBurst) << "1001 was forgotten";
}

}  // namespace
}  // namespace allowance_test
}  // namespace vandrel::dbus
