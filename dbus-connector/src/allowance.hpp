#pragma once

// How often each local user may hand the claiming service a code challenge.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace vandrel::dbus {

// Claiming is a person's act, a challenge per attempt: ten at once and one every six seconds after that
// leave room for retries, while a local program that calls in a loop can neither fill `forward_channel`
// (unbounded, shared with the nymea side) faster than it drains nor have the gateway publish an event per
// call to the cloud.
inline constexpr unsigned kChallengeBurst = 10;
inline constexpr std::chrono::seconds kChallengeInterval{6};
// Users with an allowance of their own at once. A gateway has a few users that may call; past this many,
// newcomers share one allowance until a user's own is whole again and its place can be given away.
inline constexpr std::size_t kChallengeCallers = 64;

using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

// A burst of `kChallengeBurst` calls, refilled at one per `kChallengeInterval`.
class CallAllowance {
  public:
    using TimePoint = std::chrono::steady_clock::time_point;

    explicit CallAllowance(TimePoint now) : refilled_(now) {}

    // Takes one call; false when none is left.
    bool take(TimePoint now);
    // Whether it holds its whole burst again: then it remembers nothing a new one would not.
    bool whole(TimePoint now);

  private:
    void refill(TimePoint now);

    unsigned left_ = kChallengeBurst;
    TimePoint refilled_;
};

// An allowance per user, so that a program calling in a loop spends its own user's and nobody else's: it
// cannot keep the gateway from being claimed by another user's program.
class ChallengeAllowances {
  public:
    explicit ChallengeAllowances(SteadyNow now);

    // Takes one call from the allowance of `uid`, or, when the bus could not tell the user (the caller left
    // before it was asked), from the one allowance all such callers share: leaving early gets no caller
    // past the rate. False when none is left; a refused call counts as a call, so a caller looping on
    // refusals stays refused, and only the first refusal of a run is logged.
    bool admit(std::optional<uid_t> uid);

  private:
    using TimePoint = CallAllowance::TimePoint;
    struct Caller {
        CallAllowance allowance;
        // Calls refused for their rate since the caller's last admitted one.
        std::uint64_t refused_for_rate = 0;
    };
    struct Known {
        uid_t uid;
        Caller caller;
    };

    Caller& caller_of(std::optional<uid_t> uid, TimePoint now);

    SteadyNow now_;
    std::vector<Known> known_;
    // Callers the bus could no longer tell.
    Caller departed_;
    // Users that found the table full. A full table is not made room in by forgetting a user that still
    // owes calls: one caller holding many user ids (root, or a member of the group with a range of
    // subordinate ids) would get a whole burst on each call by calling from them in turn.
    Caller newcomers_;
};

// Warnings of refused calls, held to the calls' rate so that a caller looping on a refusal cannot fill the
// journal: the ones past it are counted, and the count goes with the next one logged.
class WarningAllowance {
  public:
    explicit WarningAllowance(SteadyNow now);

    // How many warnings went unlogged before this one, when this one is to be logged; none when it is not.
    std::optional<std::uint64_t> take();

  private:
    SteadyNow now_;
    CallAllowance allowance_;
    std::uint64_t unlogged_ = 0;
};

}  // namespace vandrel::dbus
