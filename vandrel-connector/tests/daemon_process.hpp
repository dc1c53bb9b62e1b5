#pragma once

// The daemon binary as the service manager sees it: started with arguments and environment, its output
// read as it comes, stopped by a signal.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace vandrel::daemon::testing {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Limits for things that take milliseconds; they only keep a broken daemon from hanging the suite.
inline constexpr auto kPatience = std::chrono::seconds(20);

class DaemonProcess {
  public:
    // `extra_env` entries ("NAME=value") come after the defaults (log filter "info", no colours, a system
    // bus address where no bus listens) and replace them.
    explicit DaemonProcess(std::vector<std::string> args, std::vector<std::string> extra_env = {}) {
        args.insert(args.begin(), VANDREL_CONNECTOR_BINARY);
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        std::vector<std::string> env = {"VANDRELCONNECTOR_LOG=info", "NO_COLOR=1", "PATH=/usr/bin:/bin",
                                        // No test reaches the machine's own bus.
                                        "DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/vandrel-test-bus"};
        for (auto& extra : extra_env) {
            const auto name = extra.substr(0, extra.find('=') + 1);
            std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
            env.push_back(std::move(extra));
        }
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

    // Reads the output until `text` has appeared `times` times.
    bool wait_for_count(std::string_view text, std::size_t times) {
        const auto give_up = Clock::now() + kPatience;
        while (count(text) < times) {
            if (Clock::now() > give_up || !read_some(100ms)) {
                return count(text) >= times;
            }
        }
        return true;
    }

    // Takes in what output has come so far without waiting, so that a chatty daemon never blocks on a full
    // pipe while a test waits on something else.
    void drain() {
        while (read_some(0ms)) {
        }
    }

    void signal(int number) { ::kill(pid_, number); }
    pid_t pid() const { return pid_; }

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

}  // namespace vandrel::daemon::testing
