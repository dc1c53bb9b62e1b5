// The daemon binary as the service manager sees it: started, stopped by a signal, exit status.

#include "daemon_process.hpp"
#include "temp_directory.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace vandrel::daemon {
namespace process_test {
namespace {

using namespace std::chrono_literals;
using testing::DaemonProcess;

// The settings of the README's run command; nothing needs to listen on their addresses.
const std::string kExampleSettings = VANDREL_EXAMPLE_SETTINGS;

TEST(DaemonProcessSignals, SigtermStopsARunningDaemonInOrder) {
    DaemonProcess daemon({"--config-path", kExampleSettings});
    ASSERT_TRUE(daemon.wait_for_output("All tasks spawned successfully")) << daemon.output();
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait_for_exit(), 0) << daemon.output();
    EXPECT_EQ(daemon.count("Received SIGTERM, initiating graceful shutdown..."), 1U) << daemon.output();
    const auto& out = daemon.output();
    const auto cancelled = out.find("Cancellation token triggered, waiting for tasks to finish...");
    const auto completed = out.find("Daemon loop completed");
    const auto finished = out.find("Shutdown finished!");
    EXPECT_NE(cancelled, std::string::npos) << out;
    EXPECT_LT(cancelled, completed) << out;
    EXPECT_LT(completed, finished) << out;
    EXPECT_EQ(out.find("example-password"), std::string::npos) << out;
}

// The first SIGINT is acted on; the second neither logs nor kills the process.
TEST(DaemonProcessSignals, SecondSigintHasNoEffect) {
    DaemonProcess daemon({"--config-path", kExampleSettings});
    ASSERT_TRUE(daemon.wait_for_output("Signal handlers registered for SIGTERM and SIGINT"))
        << daemon.output();
    daemon.signal(SIGINT);
    ASSERT_TRUE(daemon.wait_for_output("Received SIGINT, initiating graceful shutdown..."))
        << daemon.output();
    daemon.signal(SIGINT);
    EXPECT_EQ(daemon.wait_for_exit(), 0) << daemon.output();
    EXPECT_EQ(daemon.count("Received SIGINT"), 1U) << daemon.output();
    EXPECT_NE(daemon.output().find("Shutdown finished!"), std::string::npos) << daemon.output();
}

// A stop request during a back-off sleep (the first lasts at least 2 s) ends the process at once.
TEST(DaemonProcessSignals, SigtermDuringBackOffEndsTheProcessPromptly) {
    testing::TempDir dir;
    auto settings = dir.write("Settings.toml", "SERIAL_NUMBER = \"SN\"\nPOLL_INTERVAL = \"often\"\n");
    DaemonProcess daemon({"--config-path", settings.string()});
    ASSERT_TRUE(daemon.wait_for_output("Retrying in")) << daemon.output();
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait_for_exit(1500ms), 0) << daemon.output();
    EXPECT_EQ(daemon.count("Starting initialization attempt"), 1U) << daemon.output();
    EXPECT_NE(daemon.output().find("Cancellation requested, exiting daemon loop"), std::string::npos);
}

}  // namespace
}  // namespace process_test
}  // namespace vandrel::daemon
