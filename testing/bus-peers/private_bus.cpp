#include "private_bus.hpp"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>

namespace vandrel::testing {

namespace {

// A system-type bus that lets every local user own any name and call anything: the tests run as whatever user
// the machine gives them.
constexpr const char* kOpenPolicy =
    "  <policy context=\"default\">\n"
    "    <allow user=\"*\"/>\n"
    "    <allow own=\"*\"/>\n"
    "    <allow send_type=\"method_call\"/>\n"
    "    <allow send_destination=\"*\"/>\n"
    "    <allow receive_sender=\"*\"/>\n"
    "  </policy>\n";

// The default context of a distribution's system bus: holes for owning names and sending method calls are
// punched by the service policies that follow it.
constexpr const char* kGatewayPolicy =
    "  <policy context=\"default\">\n"
    "    <allow user=\"*\"/>\n"
    "    <deny own=\"*\"/>\n"
    "    <deny send_type=\"method_call\"/>\n"
    "    <allow send_type=\"signal\"/>\n"
    "    <allow send_requested_reply=\"true\" send_type=\"method_return\"/>\n"
    "    <allow send_requested_reply=\"true\" send_type=\"error\"/>\n"
    "    <allow receive_type=\"method_call\"/>\n"
    "    <allow receive_type=\"method_return\"/>\n"
    "    <allow receive_type=\"error\"/>\n"
    "    <allow receive_type=\"signal\"/>\n"
    "    <allow send_destination=\"org.freedesktop.DBus\" send_interface=\"org.freedesktop.DBus\"/>\n"
    "    <allow send_destination=\"org.freedesktop.DBus\"\n"
    "           send_interface=\"org.freedesktop.DBus.Introspectable\"/>\n"
    "  </policy>\n";

std::string configuration(const std::filesystem::path& socket,
                          const std::vector<std::filesystem::path>& policies) {
    std::string text =
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig>\n"
        "  <type>system</type>\n"
        "  <listen>unix:path=" +
        socket.string() +
        "</listen>\n"
        "  <auth>EXTERNAL</auth>\n";
    text += policies.empty() ? kOpenPolicy : kGatewayPolicy;
    for (const auto& policy : policies) {
        text += "  <include>" + policy.string() + "</include>\n";
    }
    return text + "</busconfig>\n";
}

}  // namespace

PrivateBus::PrivateBus() : PrivateBus(std::vector<std::filesystem::path>{}) {}

PrivateBus::PrivateBus(std::vector<std::filesystem::path> policies) : dir_("vandrel-bus") {
    // Open to other users, so that a test can call as an unprivileged one.
    ::chmod(dir_.path().c_str(), 0755);
    const auto config_file = dir_ / "system.conf";
    const auto socket = dir_ / "system_bus_socket";
    std::ofstream(config_file) << configuration(socket, policies);

    ProcessOptions process({"dbus-daemon", "--config-file=" + config_file.string(), "--nofork", "--nopidfile",
                            "--print-address=1"});
    // The bus goes with the test process, even when that one dies, and keeps off its output: all it writes
    // to the pipe is its address.
    process.parent_death_signal = SIGTERM;
    process.null_input = true;
    process.discard_errors = true;
    daemon_.emplace(process);
    // The daemon prints its address once it listens; end of file first means it failed to start.
    std::string printed;
    while (printed.find('\n') == std::string::npos &&
           daemon_->read_into(printed, std::chrono::milliseconds(-1)) == ChildProcess::Read::Some) {
    }
    if (printed.find('\n') == std::string::npos) {
        stop();
        throw std::runtime_error("dbus-daemon did not start");
    }
    address_ = "unix:path=" + socket.string();
}

PrivateBus::~PrivateBus() {
    // Before the directory goes with `dir_`.
    stop();
}

void PrivateBus::export_address() {
    exported_.reset();
    exported_.emplace("DBUS_SYSTEM_BUS_ADDRESS", address_);
}

void PrivateBus::stop() {
    if (daemon_) {
        daemon_->kill(SIGTERM);
        daemon_->wait();
        daemon_.reset();
    }
}

std::string unreachable_bus_address() {
    return "unix:path=" +
           (std::filesystem::temp_directory_path() / "vandrel-no-bus-here" / "socket").string();
}

}  // namespace vandrel::testing
