#pragma once

// The device's token from the authentication service on the system bus.

#include "async/cancellation.hpp"
#include "enrollment/errors.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <string>

namespace vandrel::daemon::enrollment {

// `GetJwtToken` of `io.mender.AuthenticationManager`, over a connection of its own. Cancelling `token`
// ends the call at once as `DbusCall`.
boost::asio::awaitable<boost::system::result<std::string, JwtError>> fetch_mender_jwt(
    async::CancellationToken token);

}  // namespace vandrel::daemon::enrollment
