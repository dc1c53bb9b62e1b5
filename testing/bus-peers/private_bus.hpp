#pragma once

// A dbus-daemon of the tests' own, configured as a system bus on a socket in a temporary directory, so that
// tests never touch the machine's bus. `DBUS_SYSTEM_BUS_ADDRESS` points the D-Bus library at it.
//
// By default it lets every local user own any name and call anything. Given service policy files instead,
// it is strict as a gateway's system bus is: nobody owns a name or receives a method call unless a policy
// says so, and every local user may connect.

#include "child_process.hpp"
#include "scoped_variable.hpp"
#include "temp_directory.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vandrel::testing {

class PrivateBus {
  public:
    // Starts the daemon and waits until it accepts connections; throws when it cannot.
    PrivateBus();
    explicit PrivateBus(std::vector<std::filesystem::path> policies);
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;
    // Stops the daemon and removes its directory.
    ~PrivateBus();

    const std::string& address() const { return address_; }
    // Sets `DBUS_SYSTEM_BUS_ADDRESS` of this process to the bus, until the bus is destroyed.
    void export_address();
    // Stops the daemon now: every connection to it is dropped.
    void stop();

  private:
    TempDir dir_;
    std::string address_;
    std::optional<ChildProcess> daemon_;
    std::optional<ScopedVariable> exported_;
};

// An address where no bus listens.
std::string unreachable_bus_address();

}  // namespace vandrel::testing
