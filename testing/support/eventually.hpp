#pragma once

// Waiting for what other threads or tasks bring about by themselves, within a bound, so that a broken test
// fails instead of hanging the suite.

#include "bounded_wait.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>

namespace vandrel::testing {

// Waiting from a task: looks every millisecond, and fails the test after a generous limit, naming `what`.
// Give it a lambda whose captures are trivially destructible (pointers, references): g++ 12 destroys a lambda
// temporary of an awaited call twice.
boost::asio::awaitable<void> eventually(std::function<bool()> done, std::string what);

// Lets every other ready handler of the executor run before the caller goes on.
boost::asio::awaitable<void> yield_now();

}  // namespace vandrel::testing
