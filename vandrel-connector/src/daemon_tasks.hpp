#pragma once

// The pieces the daemon binary plugs into the frame: the nymea client, the MQTT supervisor, the things
// store, the claiming service and the enrollment calls.

#include "enrollment/enrollment_calls.hpp"
#include "periodic_data.hpp"
#include "run_loop.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace vandrel::daemon {

RunTasks daemon_run_tasks();
// `token` is the daemon's root token: a stop request ends a pending enrollment call (see `http_post`).
std::shared_ptr<EnrollmentCalls> daemon_enrollment_calls(async::CancellationToken token);

}  // namespace vandrel::daemon
