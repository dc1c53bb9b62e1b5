#include "private_bus.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <string>

namespace vandrel::testing {

namespace {

std::filesystem::path make_temp_dir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vandrel-bus-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    // Open to other users, so that a test can call as an unprivileged one.
    ::chmod(pattern.c_str(), 0755);
    return pattern;
}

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

PrivateBus::PrivateBus(std::vector<std::filesystem::path> policies) : dir_(make_temp_dir()) {
    const auto config_file = dir_ / "system.conf";
    const auto socket = dir_ / "system_bus_socket";
    std::ofstream(config_file) << configuration(socket, policies);

    int ready[2];
    if (::pipe(ready) != 0) {
        throw std::runtime_error("pipe failed");
    }
    pid_ = ::fork();
    if (pid_ < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid_ == 0) {
        // The bus goes with the test process, even when that one dies, and keeps off its output.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        const int null_fd = ::open("/dev/null", O_RDWR);
        ::dup2(null_fd, 0);
        ::dup2(null_fd, 1);
        ::dup2(null_fd, 2);
        ::close(ready[0]);
        const std::string config_arg = "--config-file=" + config_file.string();
        const std::string print_arg = "--print-address=" + std::to_string(ready[1]);
        ::execlp("dbus-daemon", "dbus-daemon", config_arg.c_str(), "--nofork", "--nopidfile",
                 print_arg.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(ready[1]);
    // The daemon prints its address once it listens; end of file first means it failed to start.
    std::string printed;
    char buffer[256];
    for (;;) {
        const auto n = ::read(ready[0], buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        printed.append(buffer, static_cast<std::size_t>(n));
        if (printed.find('\n') != std::string::npos) {
            break;
        }
    }
    ::close(ready[0]);
    if (printed.find('\n') == std::string::npos) {
        stop();
        throw std::runtime_error("dbus-daemon did not start");
    }
    address_ = "unix:path=" + socket.string();
}

PrivateBus::~PrivateBus() {
    stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

void PrivateBus::export_address() const {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
}

void PrivateBus::stop() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }
}

std::string unreachable_bus_address() {
    return "unix:path=" +
           (std::filesystem::temp_directory_path() / "vandrel-no-bus-here" / "socket").string();
}

}  // namespace vandrel::testing
