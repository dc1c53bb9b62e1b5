/*
 * Token buckets for code challenges and their warnings, refilled lazily from a steady clock that
 * is passed in. ChallengeAllowances gives each known user a bucket in a table of at most 64, with
 * shared buckets for callers the bus could not tell and for users who find the table full. It logs
 * the first refusal of a run and the run's count when the run ends.
 */
#include "allowance.hpp"

#include "dbus_log_targets.hpp"
#include "log/log.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

namespace vandrel::dbus {

namespace {

void log_refused_run(std::uint64_t refused) {
    if (refused > 0) {
        log::warn(kDbusTarget, "Refused {} code challenges for their rate", refused);
    }
}

}  // namespace

void CallAllowance::refill(TimePoint now) {
    // A clock that has not advanced leaves the state as it is.
    if (now <= refilled_) {
        return;
    }
    // Only whole intervals count: left 2 and 13 s elapsed earn 2, so left becomes 4 and refilled_
    // moves 12 s, keeping the spare second toward the next.
    const std::int64_t earned = (now - refilled_) / kChallengeInterval;
    if (earned >= static_cast<std::int64_t>(kChallengeBurst - left_)) {
        left_ = kChallengeBurst;
        refilled_ = now;
    } else {
        left_ += static_cast<unsigned>(earned);
        refilled_ += earned * kChallengeInterval;
    }
}

bool CallAllowance::take(TimePoint now) {
    refill(now);
    if (left_ == 0) {
        return false;
    }
    --left_;
    return true;
}

bool CallAllowance::whole(TimePoint now) {
    refill(now);
    return left_ == kChallengeBurst;
}

ChallengeAllowances::ChallengeAllowances(SteadyNow now)
    : now_(std::move(now)), departed_{CallAllowance(now_())}, newcomers_{CallAllowance(now_())} {
    known_.reserve(kChallengeCallers);
}

ChallengeAllowances::Caller& ChallengeAllowances::caller_of(std::optional<uid_t> uid, TimePoint now) {
    if (!uid) {
        return departed_;
    }
    auto known = std::find_if(known_.begin(), known_.end(), [uid](const Known& k) { return k.uid == *uid; });
    if (known != known_.end()) {
        return known->caller;
    }
    if (known_.size() < kChallengeCallers) {
        return known_.emplace_back(Known{*uid, Caller{CallAllowance(now)}}).caller;
    }
    // Only a user whose allowance is whole again gives up its place.
    auto spent =
        std::find_if(known_.begin(), known_.end(), [now](Known& k) { return k.caller.allowance.whole(now); });
    if (spent == known_.end()) {
        return newcomers_;
    }
    // The run it was in ends here: its count is not lost with it.
    log_refused_run(spent->caller.refused_for_rate);
    *spent = Known{*uid, Caller{CallAllowance(now)}};
    return spent->caller;
}

bool ChallengeAllowances::admit(std::optional<uid_t> uid) {
    const auto now = now_();
    auto& caller = caller_of(uid, now);
    if (!caller.allowance.take(now)) {
        if (caller.refused_for_rate++ == 0) {
            log::warn(kDbusTarget,
                      "Too many code challenges: refusing those beyond {} at once and one every {} seconds",
                      kChallengeBurst, kChallengeInterval.count());
        }
        return false;
    }
    // An admitted call ends a run of refusals and logs that run's count, if there was one.
    log_refused_run(std::exchange(caller.refused_for_rate, 0));
    return true;
}

WarningAllowance::WarningAllowance(SteadyNow now) : now_(std::move(now)), allowance_(now_()) {}

std::optional<std::uint64_t> WarningAllowance::take() {
    if (!allowance_.take(now_())) {
        ++unlogged_;
        return std::nullopt;
    }
    // Returns the warnings dropped before this one and starts the count again.
    return std::exchange(unlogged_, 0);
}

}  // namespace vandrel::dbus
