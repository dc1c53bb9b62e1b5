// The daemon binary as the service manager sees it: started, stopped by a signal, exit status.

#include "temp_dir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace vandrel::daemon {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Limits for things that take milliseconds; they only keep a broken daemon from hanging the suite.
constexpr auto kPatience = 20s;

class DaemonProcess {
  public:
    explicit DaemonProcess(std::vector<std::string> args) {
        args.insert(args.begin(), VANDREL_CONNECTOR_BINARY);
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        std::vector<std::string> env = {"VANDRELCONNECTOR_LOG=info", "NO_COLOR=1", "PATH=/usr/bin:/bin"};
        std::vector<char*> envp;
        for (auto& e : env) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);

        int out[2];
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, out[1], 2);
        const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        out_ = out[0];
        EXPECT_EQ(rc, 0) << argv[0];
    }
    ~DaemonProcess() {
        if (status_ < 0 && pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(out_);
    }
    DaemonProcess(const DaemonProcess&) = delete;
    DaemonProcess& operator=(const DaemonProcess&) = delete;

    // Reads the output until `text` appears in it.
    bool wait_for_output(std::string_view text) {
        const auto give_up = Clock::now() + kPatience;
        while (output_.find(text) == std::string::npos) {
            if (Clock::now() > give_up || !read_some(100ms)) {
                return output_.find(text) != std::string::npos;
            }
        }
        return true;
    }

    void signal(int number) { ::kill(pid_, number); }

    // The exit status, or -1 when the process did not exit by itself within `limit`.
    int wait_for_exit(std::chrono::milliseconds limit = kPatience) {
        const auto give_up = Clock::now() + limit;
        while (Clock::now() < give_up) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                while (read_some(0ms)) {
                }
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return status_;
            }
            read_some(10ms);
        }
        return -1;
    }

    const std::string& output() const { return output_; }
    std::size_t count(std::string_view text) const {
        std::size_t n = 0;
        for (auto at = output_.find(text); at != std::string::npos; at = output_.find(text, at + 1)) {
            ++n;
        }
        return n;
    }

  private:
    // False at the end of the output.
    bool read_some(std::chrono::milliseconds wait) {
        pollfd fd{out_, POLLIN, 0};
        if (::poll(&fd, 1, static_cast<int>(wait.count())) <= 0) {
            return wait.count() > 0;
        }
        char buffer[4096];
        const ssize_t n = ::read(out_, buffer, sizeof(buffer));
        if (n <= 0) {
            return false;
        }
        output_.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    int out_ = -1;
    int status_ = -1;
    std::string output_;
};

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
}  // namespace vandrel::daemon
