#include "lib.hpp"

#include "async/timer.hpp"
#include "bus.hpp"
#include "log/log.hpp"

#include <cstdint>
#include <memory>
#include <utility>

namespace vandrel::dbus {

namespace {

constexpr std::string_view kTarget = "dbus_connector";
constexpr std::uint64_t kInitialDelaySecs = 1;
constexpr std::uint64_t kMaxDelaySecs = 86400;

boost::asio::awaitable<void> cancellable_sleep(std::chrono::nanoseconds delay,
                                               async::CancellationToken token) {
    co_await async::sleep_for(std::move(token), delay);
}

double seconds_of(const common::BackoffDuration& delay) {
    return static_cast<double>(delay.secs) + static_cast<double>(delay.nanos) / 1e9;
}

void log_cancelled_before_start() {
    log::info(
        kTarget,
        "Cancellation token is cancelled, exiting DBus loop before even a succesfull connection was setup.");
}

StringMethod claiming_method() {
    return {std::string(kClaimingName),
            std::string(kClaimingPath),
            std::string(kClaimingInterface),
            std::string(kUpdateChallenge),
            "name",
            "reply"};
}

}  // namespace

std::string ClaimingService::update_challenge(const std::string& name) {
    auto event = common::OutboundMessage::event(common::EventPayload{common::ClaimingEvent{name}});
    auto sent = forward_.send(std::move(event));
    if (!sent) {
        log::error(kTarget, "Failed to send claiming event: {}", "channel closed");
        return fmt::format("Failed to update and send code challenge claiming event to {}.", name);
    }
    code_challenge_ = name;
    log::info(kTarget, "Code challenge updated to: {}", code_challenge_);
    return fmt::format("New Code Challenge String is: {}", code_challenge_);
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

boost::asio::awaitable<void> run_dbus_service(async::UnboundedSender<common::OutboundMessage> forward,
                                              async::CancellationToken token, DbusServiceOptions options) {
    if (!options.sleep) {
        options.sleep = cancellable_sleep;
    }
    common::RetryBackoff backoff{common::BackoffDuration::from_secs(kInitialDelaySecs),
                                 common::BackoffDuration::from_secs(kMaxDelaySecs), 2};
    std::uint32_t attempt = 0;
    for (;;) {
        // Each attempt serves a new object: a challenge stored before a failure is not kept.
        auto service = std::make_shared<ClaimingService>(forward);
        StringMethodHandler handler = [service](const std::string& name) {
            return service->update_challenge(name);
        };
        auto served = co_await serve_string_method(claiming_method(), std::move(handler), token);
        if (served) {
            log::info(kTarget, "DBus service started successfully");
            auto object = std::move(*served);
            const bool cancelled = co_await object->serve_until(token);
            if (cancelled) {
                log::info(kTarget, "Cancellation token is cancelled, exiting DBus service loop.");
                co_await object->close();
                log::info(kTarget, "DBus service shutdown complete.");
                co_return;
            }
            // A restarted bus daemon would otherwise leave the claiming interface gone until the daemon
            // restarts.
            log::error(kTarget,
                       "DBus connection lost; serving the claiming interface again after a back-off");
            co_await object->close();
            backoff.current_delay = common::BackoffDuration::from_secs(kInitialDelaySecs);
        } else {
            log::error(kTarget, "Failed to start DBus service: {}", served.error().to_string());
        }
        if (token.is_cancelled()) {
            log_cancelled_before_start();
            co_return;
        }
        auto delay = common::next_backoff_delay(backoff, options.jitter);
        ++attempt;
        log::warn(kTarget, "Next connection attempt to dbus (number {}) in {} seconds...", attempt,
                  seconds_of(delay));
        // A delay of up to a day must not hold up a stop request.
        co_await options.sleep(delay.to_chrono(), token);
        if (token.is_cancelled()) {
            log_cancelled_before_start();
            co_return;
        }
    }
}

}  // namespace vandrel::dbus
