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

ChallengeAllowances::ChallengeAllowances(SteadyNow now) : now_(std::move(now)) {
    callers_.reserve(kChallengeCallers);
}

ChallengeAllowances::Allowance& ChallengeAllowances::allowance_of(uid_t uid, TimePoint now) {
    auto known = std::find_if(callers_.begin(), callers_.end(),
                              [uid](const Allowance& allowance) { return allowance.uid == uid; });
    if (known != callers_.end()) {
        return *known;
    }
    if (callers_.size() < kChallengeCallers) {
        return callers_.emplace_back(Allowance{uid, kChallengeBurst, now, now, 0});
    }
    auto idlest =
        std::min_element(callers_.begin(), callers_.end(),
                         [](const Allowance& a, const Allowance& b) { return a.last_call < b.last_call; });
    // The run it was in ends here: its count is not lost with it.
    log_refused_run(idlest->refused_for_rate);
    *idlest = Allowance{uid, kChallengeBurst, now, now, 0};
    return *idlest;
}

bool ChallengeAllowances::admit(uid_t uid) {
    const auto now = now_();
    auto& allowance = allowance_of(uid, now);
    allowance.last_call = now;
    if (now > allowance.refilled) {
        const std::int64_t earned = (now - allowance.refilled) / kChallengeInterval;
        if (earned >= static_cast<std::int64_t>(kChallengeBurst - allowance.left)) {
            allowance.left = kChallengeBurst;
            allowance.refilled = now;
        } else {
            allowance.left += static_cast<unsigned>(earned);
            allowance.refilled += earned * kChallengeInterval;
        }
    }
    if (allowance.left == 0) {
        if (allowance.refused_for_rate++ == 0) {
            log::warn(kDbusTarget,
                      "Too many code challenges: refusing those beyond {} at once and one every {} seconds",
                      kChallengeBurst, kChallengeInterval.count());
        }
        return false;
    }
    --allowance.left;
    log_refused_run(std::exchange(allowance.refused_for_rate, 0));
    return true;
}

}  // namespace vandrel::dbus
