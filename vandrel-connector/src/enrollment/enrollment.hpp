#pragma once

// Enrollment as the initialisation attempt runs it: gather the material (settings overrides first, else the
// device's token from the system bus, its UUID from the token, nymea's server UUID and the API's address from
// the configuration files), then the enrollment call. Both end at once when the daemon is told to stop, but
// for an enrollment request already sent, whose reply may carry credentials the cloud will not hand out
// again.

#include "async/cancellation.hpp"
#include "enrollment/api/http.hpp"
#include "enrollment/device_info.hpp"
#include "enrollment/enrollment_calls.hpp"
#include "enrollment/errors.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <filesystem>
#include <memory>

namespace vandrel::daemon::enrollment {

using EnrollmentMaterial = EnrollmentCalls::Material;

// Where the device keeps what enrollment reads, and the limits of the call.
struct EnrollmentEnvironment {
    std::filesystem::path nymead_conf{kNymeadConfPath};
    std::filesystem::path mender_conf{kMenderConfPath};
    HttpLimits http;
};

boost::asio::awaitable<boost::system::result<EnrollmentMaterial, EnrollmentError>> gather_enrollment_material(
    EnrollmentOverrides overrides, const EnrollmentEnvironment& environment, async::CancellationToken token);

// The daemon's enrollment calls; `token` is the daemon's root token.
std::shared_ptr<EnrollmentCalls> make_enrollment_calls(async::CancellationToken token,
                                                       EnrollmentEnvironment environment = {});

}  // namespace vandrel::daemon::enrollment
