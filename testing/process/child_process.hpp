#pragma once

// Runs another program from a test: its standard output and error come back through one pipe,
// and a child still running when the object goes is killed and reaped, so that a failing test
// leaves no process behind.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace vandrel::testing {

struct ProcessOptions {
    ProcessOptions(std::vector<std::string> argv_,
                   std::vector<std::pair<std::string, std::string>> environment_ = {})
        : argv(std::move(argv_)), environment(std::move(environment_)) {}

    // The program (a path, or a name looked up in PATH) and its arguments.
    std::vector<std::string> argv;
    // Set in the child on top of the test's own environment.
    std::vector<std::pair<std::string, std::string>> environment;
    // Switch the child to this user and group before it starts (needs root).
    std::optional<uid_t> user;
    std::optional<gid_t> group;
};

class ChildProcess {
  public:
    explicit ChildProcess(const ProcessOptions& options) {
        // Everything the child needs is built before the fork: between fork and exec only
        // async-signal-safe calls are allowed, and a test may run threads.
        std::vector<std::string> env_texts;
        for (char** e = environ; *e != nullptr; ++e) {
            env_texts.emplace_back(*e);
        }
        for (const auto& [name, value] : options.environment) {
            env_texts.push_back(name + "=" + value);
        }
        std::vector<char*> envp;
        for (auto& text : env_texts) {
            envp.push_back(text.data());
        }
        envp.push_back(nullptr);
        auto args = options.argv;
        std::vector<char*> argv;
        for (auto& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);

        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe2 failed");
        }
        pid_ = ::fork();
        if (pid_ < 0) {
            ::close(fds[0]);
            ::close(fds[1]);
            throw std::runtime_error("fork failed");
        }
        if (pid_ == 0) {
            ::dup2(fds[1], 1);
            ::dup2(fds[1], 2);
            if (options.group && ::setgid(*options.group) != 0) {
                ::_exit(126);
            }
            if (options.user && ::setuid(*options.user) != 0) {
                ::_exit(126);
            }
            ::execvpe(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        out_ = fds[0];
    }
    ~ChildProcess() {
        if (pid_ > 0) {
            kill(SIGKILL);
            wait();
        }
        if (out_ >= 0) {
            ::close(out_);
        }
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    // What the child wrote next, waiting at most `timeout`; empty on timeout or at the end of
    // its output.
    std::string read_some(std::chrono::milliseconds timeout) {
        pollfd pfd{out_, POLLIN, 0};
        int ready = ::poll(&pfd, 1, static_cast<int>(timeout.count()));
        if (ready <= 0) {
            return {};
        }
        char buffer[4096];
        auto n = ::read(out_, buffer, sizeof buffer);
        return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
    }

    // Everything the child writes until it closes its output.
    std::string read_all() {
        std::string text;
        char buffer[4096];
        for (;;) {
            auto n = ::read(out_, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return text;
            }
            text.append(buffer, static_cast<std::size_t>(n));
        }
    }

    void kill(int signal) {
        if (pid_ > 0) {
            ::kill(pid_, signal);
        }
    }

    // The exit status, or 128 plus the number of the signal that ended the child.
    int wait() {
        if (pid_ <= 0) {
            return status_;
        }
        int raw = 0;
        while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        return status_;
    }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    int status_ = -1;
};

struct RunResult {
    int status;
    std::string output;
};

// Runs a program to its end.
inline RunResult run_process(const ProcessOptions& options) {
    ChildProcess child(options);
    auto output = child.read_all();
    return RunResult{child.wait(), std::move(output)};
}

// Whether `name` is an executable in PATH.
inline bool program_available(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        auto end = dirs.find(':', start);
        auto dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) {
            return true;
        }
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return false;
}

}  // namespace vandrel::testing
