/*
 * Serves the claiming method on the system bus and turns each accepted code challenge into a
 * claiming event on the forward channel. run_dbus_service builds a fresh ClaimingService on each
 * attempt and hands serve_string_method four callbacks into it: the length screen, the refusals
 * for no waiting place or an untold user, and update_challenge, which charges the caller's
 * allowance and forwards. Refusals made before a user is known are logged through warning
 * allowances of their own, each logged one followed by a count of those skipped. After a failed
 * start or a lost connection the loop waits a growing, jittered delay, capped at a day, until the
 * token is cancelled.
 */
#include "lib.hpp"

#include "async/timer.hpp"
#include "bus.hpp"
#include "dbus_log_targets.hpp"
#include "log/log.hpp"

#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

namespace vandrel::dbus {

namespace {

constexpr std::uint64_t kInitialDelaySecs = 1;
// The cap handed to RetryBackoff: 86400 seconds, one day.
constexpr std::uint64_t kMaxDelaySecs = 86400;

// The default Sleep: passing the token to sleep_for lets a cancellation cut the back-off wait
// short.
boost::asio::awaitable<void> cancellable_sleep(std::chrono::nanoseconds delay,
                                               async::CancellationToken token) {
    co_await async::sleep_for(std::move(token), delay);
}

// Turns the delay into seconds for the log line; for example, secs 2 and nanos 250000000 give
// 2.25.
double seconds_of(const common::BackoffDuration& delay) {
    return static_cast<double>(delay.secs) + static_cast<double>(delay.nanos) / 1e9;
}

void log_cancelled_before_start() {
    log::info(
        kDbusTarget,
        "Cancellation token is cancelled, exiting DBus loop before even a succesfull connection was setup.");
}

constexpr const char* kInvalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";
constexpr const char* kLimitsExceeded = "org.freedesktop.DBus.Error.LimitsExceeded";
constexpr const char* kFailed = "org.freedesktop.DBus.Error.Failed";

// Follows a logged refusal with the count of those of its kind left unlogged since the last one logged.
void warn_unlogged(std::uint64_t unlogged, std::string_view reason) {
    // A zero count means nothing was skipped since the last logged refusal, so only the main
    // warning is written.
    if (unlogged > 0) {
        log::warn(kDbusTarget, "Refused {} more code challenges {}, unlogged", unlogged, reason);
    }
}

// Bundles what serve_string_method needs: bus name, object path, interface, method, the
// introspection text, and the bounds of 512 caller connections with 4 waiting calls each.
StringMethod claiming_method() {
    return {
        std::string(kClaimingName),      std::string(kClaimingPath),
        std::string(kClaimingInterface), std::string(kUpdateChallenge),
        write_claiming_introspection(),  ConnectionBounds{kChallengeConnections, kChallengesPerConnection}};
}

}  // namespace

// Each refusal gets a fixed text, so nothing the caller sent is echoed back in the error.
BusError challenge_refusal_error(ChallengeRefusal refusal) {
    switch (refusal) {
        case ChallengeRefusal::TooLong:
            return {kInvalidArgs, fmt::format("Code challenge longer than {} bytes", kMaxChallengeBytes)};
        case ChallengeRefusal::TooFrequent:
            return {kLimitsExceeded, "Too many code challenges; try again later"};
        case ChallengeRefusal::TooManyWaiting:
            return {kLimitsExceeded, "Too many code challenges at once; try again later"};
        case ChallengeRefusal::CallerUntold:
            return {kFailed, "Could not tell who made the call; try again later"};
    }
    // Reached only for a value outside the four enumerators, for example an integer cast to
    // ChallengeRefusal.
    return {kInvalidArgs, "Code challenge refused"};
}

ClaimingService::ClaimingService(async::UnboundedSender<common::OutboundMessage> forward_channel,
                                 SteadyNow now)
    : forward_channel_(std::move(forward_channel)),
      allowances_(now),
      too_long_warnings_(now),
      waiting_warnings_(now),
      untold_warnings_(std::move(now)) {}

std::optional<BusError> ClaimingService::screen_challenge(std::string_view name) {
    // The bound counts bytes, not characters: 128 bytes pass and 129 are refused, whatever the
    // text holds.
    if (name.size() <= kMaxChallengeBytes) {
        return std::nullopt;
    }
    // take() yields a count only when this allowance lets a warning through; otherwise the refusal
    // adds to the count that the next logged one reports.
    if (auto unlogged = too_long_warnings_.take()) {
        // The text itself stays out of the log: it is what the bound keeps out.
        log::warn(kDbusTarget, "Refused a code challenge of {} bytes; at most {} are accepted", name.size(),
                  kMaxChallengeBytes);
        warn_unlogged(*unlogged, "for their length");
    }
    return challenge_refusal_error(ChallengeRefusal::TooLong);
}

BusError ClaimingService::refuse_waiting() {
    if (auto unlogged = waiting_warnings_.take()) {
        log::warn(kDbusTarget,
                  "Refused a code challenge: no place is left to wait for the bus to tell its caller's user");
        warn_unlogged(*unlogged, "for as many waiting");
    }
    return challenge_refusal_error(ChallengeRefusal::TooManyWaiting);
}

BusError ClaimingService::refuse_untold(const BusError& failure) {
    if (auto unlogged = untold_warnings_.take()) {
        log::warn(kDbusTarget, "Refused a code challenge: the bus did not tell its caller's user: {}",
                  failure.to_string());
        warn_unlogged(*unlogged, "for an untold user");
    }
    return challenge_refusal_error(ChallengeRefusal::CallerUntold);
}

StringMethodReply ClaimingService::update_challenge(const Caller& caller, std::string_view name) {
    if (auto refusal = screen_challenge(name)) {
        return *refusal;
    }
    // Screening comes first, so an overlong challenge never spends the user's allowance; an empty
    // uid is charged to the one allowance shared by callers that left.
    if (!allowances_.admit(caller.uid)) {
        return challenge_refusal_error(ChallengeRefusal::TooFrequent);
    }
    // Only once admitted: a record per call would let callers that hang up fill the journal.
    if (!caller.uid) {
        log::debug(kDbusTarget, "A code challenge whose caller left before the bus could tell its user");
    }
    auto event =
        common::OutboundMessage::event(common::EventPayload{common::ClaimingEvent{std::string(name)}});
    // A failed send still answers with an ordinary string reply rather than a D-Bus error, and
    // leaves code_challenge_ at its previous value.
    auto sent = forward_channel_.send(std::move(event));
    if (!sent) {
        log::error(kDbusTarget, "Failed to send claiming event: {}", "channel closed");
        return StringMethodReply(
            boost::system::in_place_value,
            fmt::format("Failed to update and send code challenge claiming event to {}.", name));
    }
    // Stored only after the event is queued, so code_challenge() always names a challenge that
    // reached the channel.
    code_challenge_ = name;
    log::info(kDbusTarget, "Code challenge updated to: {}", code_challenge_);
    return StringMethodReply(boost::system::in_place_value,
                             fmt::format("New Code Challenge String is: {}", code_challenge_));
}

std::string write_claiming_introspection() {
    return fmt::format(
        "<interface name=\"{}\">\n"
        "  <method name=\"{}\">\n"
        "    <arg name=\"name\" type=\"s\" direction=\"in\"/>\n"
        "    <arg type=\"s\" direction=\"out\"/>\n"
        "  </method>\n"
        "</interface>\n",
        kClaimingInterface, kUpdateChallenge);
}

boost::asio::awaitable<void> run_dbus_service(async::UnboundedSender<common::OutboundMessage> forward_channel,
                                              async::CancellationToken token, DbusServiceOptions options) {
    if (!options.sleep) {
        options.sleep = cancellable_sleep;
    }
    common::RetryBackoff backoff{common::BackoffDuration::from_secs(kInitialDelaySecs),
                                 common::BackoffDuration::from_secs(kMaxDelaySecs), 2};
    std::uint32_t attempt = 0;
    for (;;) {
        // Each attempt serves a new object: a challenge stored before a failure is not kept.
        auto service = std::make_shared<ClaimingService>(forward_channel, options.now);
        StringMethodHandler handler{
            [service](std::string_view name) { return service->screen_challenge(name); },
            [service] { return service->refuse_waiting(); },
            [service](const BusError& failure) { return service->refuse_untold(failure); },
            [service](const Caller& caller, std::string_view name) {
                return service->update_challenge(caller, name);
            }};
        auto served = co_await serve_string_method(claiming_method(), std::move(handler), token);
        if (served) {
            log::info(kDbusTarget, "DBus service started successfully");
            auto object = std::move(*served);
            // True means the token was cancelled; false means the bus dropped the connection.
            const bool cancelled = co_await object->serve_until(token);
            if (cancelled) {
                log::info(kDbusTarget, "Cancellation token is cancelled, exiting DBus service loop.");
                co_await object->close();
                log::info(kDbusTarget, "DBus service shutdown complete.");
                co_return;
            }
            // A restarted bus daemon would otherwise leave the claiming interface gone until the daemon
            // restarts.
            log::error(kDbusTarget,
                       "DBus connection lost; serving the claiming interface again after a back-off");
            co_await object->close();
            // After a connection that did serve, the next wait starts again from the initial delay
            // instead of where earlier failures left it.
            backoff.current_delay = common::BackoffDuration::from_secs(kInitialDelaySecs);
        } else {
            log::error(kDbusTarget, "Failed to start DBus service: {}", served.error().to_string());
        }
        // Checked before sleeping so a stop that came while starting or serving does not wait a
        // back-off first.
        if (token.is_cancelled()) {
            log_cancelled_before_start();
            co_return;
        }
        auto delay = common::next_backoff_delay(backoff, options.jitter);
        // The attempt count is never reset, so it numbers all retries of this run, including those
        // after a lost connection.
        ++attempt;
        log::warn(kDbusTarget, "Next connection attempt to dbus (number {}) in {} seconds...", attempt,
                  seconds_of(delay));
        // A delay of up to a day must not hold up a stop request.
        co_await options.sleep(delay.to_chrono(), token);
        // The sleep can end early on cancellation; without this check the loop would build another
        // service and connect again.
        if (token.is_cancelled()) {
            log_cancelled_before_start();
            co_return;
        }
    }
}

}  // namespace vandrel::dbus
