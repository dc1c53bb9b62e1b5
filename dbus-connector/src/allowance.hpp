#pragma once

// How often each local user may hand the claiming service a code challenge.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace vandrel::dbus {

// Claiming is a person's act, a challenge per attempt: ten at once and one every six seconds after that
// leave room for retries, while a local program that calls in a loop can neither fill `forward_channel`
// (unbounded, shared with the nymea side) faster than it drains nor have the gateway publish an event per
// call to the cloud.
inline constexpr unsigned kChallengeBurst = 10;
inline constexpr std::chrono::seconds kChallengeInterval{6};
// Users with an allowance of their own at once. A gateway has a few users that may call; past this many
// the one idle longest is forgotten, and starts again with a full allowance when it calls again.
inline constexpr std::size_t kChallengeCallers = 64;

using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

// An allowance per user, so that a program calling in a loop spends its own user's and nobody else's: it
// cannot keep the gateway from being claimed by another user's program.
class ChallengeAllowances {
  public:
    explicit ChallengeAllowances(SteadyNow now);

    // Takes one call from `uid`'s allowance, refilled at one per `kChallengeInterval` up to
    // `kChallengeBurst`; false when none is left. A refused call counts as a call: a caller looping on
    // refusals stays refused, and only the first refusal of a run is logged.
    bool admit(uid_t uid);

  private:
    using TimePoint = std::chrono::steady_clock::time_point;
    struct Allowance {
        uid_t uid = 0;
        unsigned left = kChallengeBurst;
        TimePoint refilled;
        TimePoint last_call;
        // Calls refused for their rate since the caller's last admitted one.
        std::uint64_t refused_for_rate = 0;
    };

    Allowance& allowance_of(uid_t uid, TimePoint now);

    SteadyNow now_;
    std::vector<Allowance> callers_;
};

}  // namespace vandrel::dbus
