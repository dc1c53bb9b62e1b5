// The allowance per calling user on a clock of the test's own: what one user spends, another keeps; callers
// that left before the bus could tell their user share one allowance, and so do users that find the table
// full.

#include "allowance.hpp"
#include "log_capture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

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

// Calls made in turn by `users` users from `first` on (or by callers that left, when `first` is none), each
// user making `rounds` calls, after `after` has passed.
struct Calls {
    std::optional<uid_t> first;
    unsigned users;
    unsigned rounds;
    unsigned admitted;
    std::chrono::seconds after{0};
};

struct AllowanceCase {
    const char* name;
    // Whether users 1000 to 1063 fill the table first, each having spent its burst.
    bool full_table;
    std::vector<Calls> calls;
};

void PrintTo(const AllowanceCase& c, std::ostream* out) {
    *out << c.name;
}

constexpr std::optional<uid_t> kLeft = std::nullopt;
constexpr unsigned kTable = kChallengeCallers;

class AllowanceCases : public Allowances, public ::testing::WithParamInterface<AllowanceCase> {};

TEST_P(AllowanceCases, AdmitWhatTheRateAllows) {
    const auto& c = GetParam();
    if (c.full_table) {
        for (uid_t uid = 1000; uid < 1000 + kTable; ++uid) {
            ASSERT_EQ(admitted(uid, kChallengeBurst), kChallengeBurst) << uid;
        }
    }
    for (std::size_t step = 0; step < c.calls.size(); ++step) {
        const auto& calls = c.calls[step];
        now += calls.after;
        unsigned yes = 0;
        for (unsigned round = 0; round < calls.rounds; ++round) {
            for (unsigned user = 0; user < calls.users; ++user) {
                const auto uid = calls.first ? std::optional<uid_t>(*calls.first + user) : kLeft;
                yes += allowances.admit(uid) ? 1 : 0;
            }
        }
        EXPECT_EQ(yes, calls.admitted) << "step " << step;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Callers, AllowanceCases,
    ::testing::Values(
        // Leaving before the bus is asked gets no caller past the rate, and costs no user anything.
        AllowanceCase{"CallersThatLeftShareOneAllowance",
                      false,
                      {{kLeft, 1, kChallengeBurst + 1, kChallengeBurst},
                       {0, 1, kChallengeBurst, kChallengeBurst},
                       {kLeft, 1, 2, 1, kChallengeInterval}}},
        AllowanceCase{"NewcomersToAFullTableShareOneAllowance",
                      true,
                      {{5000, 1, kChallengeBurst + 1, kChallengeBurst},
                       {5001, 1, 1, 0},
                       {5002, 1, 2, 1, kChallengeInterval}}},
        // Nobody is forgotten who still owes calls, so a caller holding many user ids gains nothing by
        // calling from them in turn.
        AllowanceCase{"UsersInAFullTableKeepWhatTheySpent",
                      true,
                      {{5000, 200, 3, kChallengeBurst}, {1000, kTable, 1, 0}}},
        AllowanceCase{"CallingInTurnFromManyUsersGetsOneCallPerPlaceAndOneSharedBurst",
                      false,
                      {{5000, 200, 2, 2 * kTable + kChallengeBurst}}},
        // A user whose allowance is whole again owes nothing: its place goes to a newcomer, who gets a burst
        // of its own, as does the next one.
        AllowanceCase{"AUserWhoseAllowanceIsWholeAgainGivesUpItsPlace",
                      true,
                      {{5000, 1, kChallengeBurst + 1, kChallengeBurst, kChallengeBurst* kChallengeInterval},
                       {5001, 1, kChallengeBurst + 1, kChallengeBurst}}}),
    [](const ::testing::TestParamInfo<AllowanceCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace allowance_test
}  // namespace vandrel::dbus
