#include "child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace vandrel::testing {
namespace {

std::string read_to_end(int fd) {
    std::string text;
    char buffer[4096];
    for (;;) {
        auto n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return text;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

int status_of(int raw) {
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
}

}  // namespace

ChildProcess::ChildProcess(const ProcessOptions& options) {
    // Everything the child needs is built before the fork: between fork and exec only
    // async-signal-safe calls are allowed, and a test may run threads.
    std::vector<std::string> env_texts;
    if (options.inherit_environment) {
        for (char** e = environ; *e != nullptr; ++e) {
            env_texts.emplace_back(*e);
        }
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
    int err_fds[2] = {-1, -1};
    if (options.separate_errors && ::pipe2(err_fds, O_CLOEXEC) != 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        throw std::runtime_error("pipe2 failed");
    }
    const int err_target = options.separate_errors ? err_fds[1] : fds[1];
    pid_ = ::fork();
    if (pid_ < 0) {
        for (int fd : {fds[0], fds[1], err_fds[0], err_fds[1]}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
        throw std::runtime_error("fork failed");
    }
    if (pid_ == 0) {
        ::dup2(fds[1], 1);
        ::dup2(err_target, 2);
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
    if (options.separate_errors) {
        ::close(err_fds[1]);
        err_ = err_fds[0];
    }
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0) {
        kill(SIGKILL);
        wait();
    }
    for (int fd : {out_, err_}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

ChildProcess::Read ChildProcess::read_into(std::string& text, std::chrono::milliseconds timeout) {
    pollfd pfd{out_, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(timeout.count())) <= 0) {
        return Read::Nothing;
    }
    char buffer[4096];
    auto n = ::read(out_, buffer, sizeof buffer);
    if (n <= 0) {
        return Read::End;
    }
    text.append(buffer, static_cast<std::size_t>(n));
    return Read::Some;
}

std::string ChildProcess::read_some(std::chrono::milliseconds timeout) {
    std::string text;
    read_into(text, timeout);
    return text;
}

std::string ChildProcess::read_all() {
    return read_to_end(out_);
}

std::string ChildProcess::read_all_errors() {
    return err_ >= 0 ? read_to_end(err_) : std::string();
}

void ChildProcess::kill(int signal) {
    if (pid_ > 0) {
        ::kill(pid_, signal);
    }
}

std::optional<int> ChildProcess::reap(int flags) {
    if (pid_ <= 0) {
        return status_;
    }
    int raw = 0;
    pid_t reaped = 0;
    while ((reaped = ::waitpid(pid_, &raw, flags)) < 0 && errno == EINTR) {
    }
    if (reaped == 0) {
        return std::nullopt;
    }
    pid_ = -1;
    status_ = status_of(raw);
    return status_;
}

int ChildProcess::wait() {
    return *reap(0);
}

std::optional<int> ChildProcess::try_wait() {
    return reap(WNOHANG);
}

RunResult run_process(const ProcessOptions& options) {
    ChildProcess child(options);
    // Both outputs of the programs the tests run are far below a pipe's buffer, so reading one after the
    // other cannot stall the child.
    auto output = child.read_all();
    auto errors = child.read_all_errors();
    return RunResult{child.wait(), std::move(output), std::move(errors)};
}

bool program_available(const std::string& name) {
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

int run_in_child(const std::function<int()>& body, std::optional<std::chrono::milliseconds> limit) {
    // Buffered output would otherwise be written twice, once by each process.
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0) {
        throw std::runtime_error("fork failed");
    }
    if (child == 0) {
        std::_Exit(body());
    }
    int raw = 0;
    if (!limit) {
        while (::waitpid(child, &raw, 0) < 0 && errno == EINTR) {
        }
        return status_of(raw);
    }
    const auto give_up = std::chrono::steady_clock::now() + *limit;
    while (::waitpid(child, &raw, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > give_up) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &raw, 0);
            return kKilledAtLimit;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return status_of(raw);
}

}  // namespace vandrel::testing
