#pragma once

// The claiming service: a local program hands the daemon a code challenge over the system bus, and each one
// becomes a claiming event for the cloud.

#include "allowance.hpp"
#include "async/cancellation.hpp"
#include "async/channel.hpp"
#include "bus.hpp"
#include "model/backoff.hpp"
#include "model/outbound.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vandrel::dbus {

inline constexpr std::string_view kClaimingName = "org.pardovella.Claiming";
inline constexpr std::string_view kClaimingPath = "/org/pardovella/Claiming";
inline constexpr std::string_view kClaimingInterface = "org.pardovella.Claiming1";
inline constexpr std::string_view kUpdateChallenge = "UpdateChallenge";

// A code challenge is 43 to 128 characters of letters, digits and "-._~" (43 for a SHA-256 one, up to 128
// when the challenge is the verifier itself), so no real challenge is refused at 128 bytes, and a caller
// cannot make the daemon log, echo and queue more than that per call.
inline constexpr std::size_t kMaxChallengeBytes = 128;

// Callers' connections whose user is remembered or being asked of the bus at once: twice the 256 connections
// a system bus lets one user hold, so that one user's connections cannot fill them.
inline constexpr std::size_t kChallengeConnections = 512;
// Calls of one connection that may wait behind the question about its user; its further calls are refused
// until the bus has answered, and no other connection's are.
inline constexpr std::size_t kChallengesPerConnection = 4;

// Why a call is refused, with the D-Bus error the caller gets.
enum class ChallengeRefusal { TooLong, TooFrequent, TooManyWaiting, CallerUntold };

// The error reply for a refusal: a D-Bus error name and a fixed text.
BusError challenge_refusal_error(ChallengeRefusal refusal);

// The object served at `kClaimingPath`. Its calls come one after the other.
class ClaimingService {
  public:
    explicit ClaimingService(async::UnboundedSender<common::OutboundMessage> forward_channel,
                             SteadyNow now = std::chrono::steady_clock::now);

    // Refuses a challenge longer than `kMaxChallengeBytes` before anything is asked of the bus or copied.
    std::optional<BusError> screen_challenge(std::string_view name);

    // Refuses a call that finds no place to wait for its caller's user (`kChallengesPerConnection`,
    // `kChallengeConnections`).
    BusError refuse_waiting();

    // Refuses a call whose caller's user the bus failed to tell (`failure`): nothing is charged or sent.
    BusError refuse_untold(const BusError& failure);

    // Sends the challenge to the cloud as a claiming event and answers the caller with a text for people;
    // refuses a call beyond the rate allowed to the caller's user (or to all callers that left before the
    // bus could tell theirs), and a challenge the screen refuses.
    StringMethodReply update_challenge(const Caller& caller, std::string_view name);

    // The last challenge that reached `forward_channel`; empty at first.
    const std::string& code_challenge() const { return code_challenge_; }

  private:
    std::string code_challenge_;
    async::UnboundedSender<common::OutboundMessage> forward_channel_;
    ChallengeAllowances allowances_;
    // Of calls refused before their user is known: they can be neither charged nor told apart.
    WarningAllowance too_long_warnings_;
    WarningAllowance waiting_warnings_;
    WarningAllowance untold_warnings_;
};

// The interface's introspection data, one element per line, two more spaces per nesting level; the
// served object answers introspection with it.
std::string write_claiming_introspection();

struct DbusServiceOptions {
    // Waits for the back-off delay; ends early when the token is cancelled.
    using Sleep =
        std::function<boost::asio::awaitable<void>(std::chrono::nanoseconds, async::CancellationToken)>;

    common::JitterSource jitter = common::thread_jitter_millis;
    Sleep sleep;
    // The clock of the claiming calls' rate.
    SteadyNow now = std::chrono::steady_clock::now;
};

// Serves the claiming object until `token` is cancelled. Without a reachable bus, when the name is taken, or
// when the bus drops the connection later, it tries again after a growing delay (up to a day), for as long as
// the token lasts.
boost::asio::awaitable<void> run_dbus_service(async::UnboundedSender<common::OutboundMessage> forward_channel,
                                              async::CancellationToken token,
                                              DbusServiceOptions options = {});

}  // namespace vandrel::dbus
