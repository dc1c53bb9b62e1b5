/*
 * Starts the daemon binary as a child process with a fixed, non-inherited environment and gathers
 * its output into one string that the wait methods search. Every read goes through read_some,
 * which turns a child read result into whether polling should go on. The waits give up after their
 * deadline or at end of output and then report the last state of the buffer. drain takes in only
 * output that is already pending.
 */
#include "daemon_process.hpp"

#include <algorithm>
#include <utility>

namespace vandrel::testing {
namespace daemon_process {
namespace {

ProcessOptions daemon_options(std::vector<std::string> args, std::vector<std::string> extra_env) {
    args.insert(args.begin(), VANDREL_CONNECTOR_BINARY);
    std::vector<std::string> env = {"VANDRELCONNECTOR_LOG=info", "NO_COLOR=1", "PATH=/usr/bin:/bin",
                                    // No test reaches the machine's own bus.
                                    "DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/vandrel-test-bus"};
    for (auto& extra : extra_env) {
        // The name keeps its '=', so an extra "PATH=..." removes the default PATH entry but not an
        // entry for a longer name that starts with PATH.
        const auto name = extra.substr(0, extra.find('=') + 1);
        std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
        env.push_back(std::move(extra));
    }
    ProcessOptions options(std::move(args));
    for (const auto& entry : env) {
        // Split at the first '=' only, so the bus address value "unix:path=..." keeps its own '='.
        const auto equals = entry.find('=');
        options.environment.emplace_back(entry.substr(0, equals), entry.substr(equals + 1));
    }
    options.inherit_environment = false;
    return options;
}

}  // namespace
}  // namespace daemon_process

DaemonProcess::DaemonProcess(std::vector<std::string> args, std::vector<std::string> extra_env)
    : child_(daemon_process::daemon_options(std::move(args), std::move(extra_env))) {}

bool DaemonProcess::wait_for_output(std::string_view text) {
    const auto give_up = Clock::now() + kPatience;
    while (output_.find(text) == std::string::npos) {
        // At the deadline or end of output one final search decides, since the last read may have
        // brought the text.
        if (Clock::now() > give_up || !read_some(100ms)) {
            return output_.find(text) != std::string::npos;
        }
    }
    return true;
}

bool DaemonProcess::wait_for_count(std::string_view text, std::size_t times) {
    const auto give_up = Clock::now() + kPatience;
    while (count(text) < times) {
        if (Clock::now() > give_up || !read_some(100ms)) {
            return count(text) >= times;
        }
    }
    return true;
}

void DaemonProcess::drain() {
    while (read_some(0ms)) {
    }
}

int DaemonProcess::wait_for_exit(std::chrono::milliseconds limit) {
    const auto give_up = Clock::now() + limit;
    while (Clock::now() < give_up) {
        if (auto status = child_.try_wait()) {
            // Collects output written before the exit that the 10 ms polls had not yet read.
            drain();
            return *status;
        }
        read_some(10ms);
    }
    return -1;
}

std::size_t DaemonProcess::count(std::string_view text) const {
    std::size_t n = 0;
    // Searching again from at + 1 counts overlapping matches: "aa" occurs twice in "aaa".
    for (auto at = output_.find(text); at != std::string::npos; at = output_.find(text, at + 1)) {
        ++n;
    }
    return n;
}

bool DaemonProcess::read_some(std::chrono::milliseconds wait) {
    switch (child_.read_into(output_, wait)) {
        case ChildProcess::Read::Some:
            return true;
        case ChildProcess::Read::Nothing:
            // With a zero wait an empty read ends drain; with a positive wait it only means keep
            // polling.
            return wait.count() > 0;
        case ChildProcess::Read::End:
            return false;
    }
    return false;
}

}  // namespace vandrel::testing
