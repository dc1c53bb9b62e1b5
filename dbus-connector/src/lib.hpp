#pragma once

// The claiming service: a local program hands the daemon a code challenge over the system bus, and each one
// becomes a claiming event for the cloud.

#include "async/cancellation.hpp"
#include "async/channel.hpp"
#include "model/backoff.hpp"
#include "model/outbound.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <string>

namespace vandrel::dbus {

inline constexpr std::string_view kClaimingName = "org.pardovella.Claiming";
inline constexpr std::string_view kClaimingPath = "/org/pardovella/Claiming";
inline constexpr std::string_view kClaimingInterface = "org.pardovella.Claiming1";
inline constexpr std::string_view kUpdateChallenge = "UpdateChallenge";

// The object served at `kClaimingPath`. Its calls come one after the other.
class ClaimingService {
  public:
    explicit ClaimingService(async::UnboundedSender<common::OutboundMessage> forward)
        : forward_(std::move(forward)) {}

    // Sends the challenge to the cloud as a claiming event and answers the caller with a text for people.
    std::string update_challenge(const std::string& name);

    // The last challenge that reached `forward_channel`; empty at first.
    const std::string& code_challenge() const { return code_challenge_; }

  private:
    std::string code_challenge_;
    async::UnboundedSender<common::OutboundMessage> forward_;
};

// The interface's introspection data, one element per line, two more spaces per nesting level. The bus itself
// answers with the D-Bus library's own rendering, in which the output argument is named "reply": the library
// names every argument of a method once one is named.
std::string write_claiming_introspection();

struct DbusServiceOptions {
    // Waits for the back-off delay; ends early when the token is cancelled.
    using Sleep =
        std::function<boost::asio::awaitable<void>(std::chrono::nanoseconds, async::CancellationToken)>;

    common::JitterSource jitter = common::thread_jitter_millis;
    Sleep sleep;
};

// Serves the claiming object until `token` is cancelled. Without a reachable bus, when the name is taken, or
// when the bus drops the connection later, it tries again after a growing delay (up to a day), for as long as
// the token lasts.
boost::asio::awaitable<void> run_dbus_service(async::UnboundedSender<common::OutboundMessage> forward,
                                              async::CancellationToken token,
                                              DbusServiceOptions options = {});

}  // namespace vandrel::dbus
