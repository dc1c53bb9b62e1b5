#include "enrollment/jwt/fetch.hpp"

#include "bus.hpp"
#include "daemon_log_targets.hpp"
#include "log/log.hpp"

#include <utility>

namespace vandrel::daemon::enrollment {

boost::asio::awaitable<boost::system::result<std::string, JwtError>> fetch_mender_jwt(
    async::CancellationToken token) {
    using Result = boost::system::result<std::string, JwtError>;
    log::debug(kJwtTarget, "Connecting to system DBus for Mender JWT");
    dbus::MethodAddress address{"io.mender.AuthenticationManager", "/io/mender/AuthenticationManager",
                                "io.mender.Authentication1", "GetJwtToken"};
    // The connection is opened and the call made in one step on the bus's own thread, so the record of the
    // call comes before both.
    log::debug(kJwtTarget, "Calling io.mender.Authentication1.GetJwtToken");
    auto reply = co_await dbus::call_for_text_pair(std::move(address), std::move(token));
    if (!reply) {
        const auto& failure = reply.error();
        if (failure.stage == dbus::CallFailure::Stage::Connect) {
            co_return Result(boost::system::in_place_error,
                             JwtError::dbus_connection(failure.error.to_string()));
        }
        co_return Result(boost::system::in_place_error, JwtError::dbus_call(failure.error.to_string()));
    }
    if (reply->first.empty()) {
        co_return Result(boost::system::in_place_error, JwtError::of(JwtError::Kind::EmptyToken));
    }
    // The token itself never reaches a log.
    log::debug(kJwtTarget, "Successfully obtained JWT token from DBus (length: {})", reply->first.size());
    co_return std::move(reply->first);
}

}  // namespace vandrel::daemon::enrollment
