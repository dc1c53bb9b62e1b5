/*
 * Starts child processes for tests, running either a program through execvpe or a function in a
 * forked copy of this process. Both constructors hand a body to start, which wires up standard
 * input, output and error, forks, and switches the child's groups and user before running the
 * body. The parent keeps only the pipes' read ends, which the read methods drain, and reap caches
 * the exit status so wait and try_wait still answer once the child is gone.
 */
#include "child_process.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <utility>

extern char** environ;

namespace vandrel::testing {
namespace {

// Returns only at end of file, once every writer has closed the pipe, or on a read error; an
// interrupted read is retried.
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

// Folds a waitpid status into one number: exit code 3 stays 3, death by SIGKILL (9) gives 137.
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
    start(options, [&] {
        ::execvpe(argv[0], argv.data(), envp.data());
        // Reached only when execvpe failed, so the child ends with 127.
        return 127;
    });
}

ChildProcess::ChildProcess(const std::function<int()>& body, const ProcessOptions& options) {
    // Buffered output would otherwise be written twice, once by each process.
    std::fflush(nullptr);
    start(options, body);
}

void ChildProcess::start(const ProcessOptions& options, const std::function<int()>& in_child) {
    using Output = ProcessOptions::Output;
    stop_signal_ = options.stop_signal;
    int out_fds[2] = {-1, -1};
    int err_fds[2] = {-1, -1};
    int null_fd = -1;
    int file_fd = -1;
    const auto close_all = [&] {
        for (int fd : {out_fds[0], out_fds[1], err_fds[0], err_fds[1], null_fd, file_fd}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    };
    // The pipes are close-on-exec so that a program never inherits them; dup2 onto 1 and 2 gives
    // the child copies without that flag.
    const bool piped = options.output == Output::Pipe;
    if ((piped && ::pipe2(out_fds, O_CLOEXEC) != 0) ||
        (piped && options.separate_errors && ::pipe2(err_fds, O_CLOEXEC) != 0)) {
        close_all();
        throw std::runtime_error("pipe2 failed");
    }
    null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (options.output == Output::File) {
        file_fd = ::open(options.output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (file_fd < 0) {
            close_all();
            throw std::runtime_error("cannot open " + options.output_file.string());
        }
    }
    // -1 leaves the stream as this process has it.
    int out_target = -1;
    switch (options.output) {
        case Output::Pipe:
            out_target = out_fds[1];
            break;
        case Output::Inherit:
            break;
        case Output::Discard:
            out_target = null_fd;
            break;
        case Output::File:
            out_target = file_fd;
            break;
    }
    // Standard error goes nowhere with discard_errors, else to its own pipe with separate_errors,
    // else wherever the output goes, so with Output::File alone both streams land in the file.
    const int err_target = options.discard_errors ? null_fd : err_fds[1] >= 0 ? err_fds[1] : out_target;
    pid_ = ::fork();
    if (pid_ < 0) {
        close_all();
        throw std::runtime_error("fork failed");
    }
    // A failed identity switch ends the child with 126; _exit keeps it from running exit handlers
    // or flushing stdio buffers copied from the parent.
    if (pid_ == 0) {
        if (options.null_input) {
            ::dup2(null_fd, 0);
        }
        if (out_target >= 0) {
            ::dup2(out_target, 1);
        }
        if (err_target >= 0) {
            ::dup2(err_target, 2);
        }
        if (options.parent_death_signal) {
            ::prctl(PR_SET_PDEATHSIG, *options.parent_death_signal);
        }
        // Supplementary groups, then group, then user: once setuid drops root the other two calls
        // would no longer be permitted.
        if (options.groups && ::setgroups(options.groups->size(), options.groups->data()) != 0) {
            ::_exit(126);
        }
        if (options.group && ::setgid(*options.group) != 0) {
            ::_exit(126);
        }
        if (options.user && ::setuid(*options.user) != 0) {
            ::_exit(126);
        }
        ::_exit(in_child());
    }
    // The parent keeps the read ends and closes its copies of the write ends; while it held them,
    // read_all would never see the end of the output.
    out_ = std::exchange(out_fds[0], -1);
    err_ = std::exchange(err_fds[0], -1);
    close_all();
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0) {
        // Ends the child with the signal chosen in the options, then blocks until it is reaped.
        kill(stop_signal_);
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
    // A negative timeout makes poll wait for ever; a failed poll is reported like a timeout.
    if (::poll(&pfd, 1, static_cast<int>(timeout.count())) <= 0) {
        return Read::Nothing;
    }
    char buffer[4096];
    auto n = ::read(out_, buffer, sizeof buffer);
    // Zero bytes means every writer closed the pipe; a read error is reported the same way.
    if (n <= 0) {
        return Read::End;
    }
    text.append(buffer, static_cast<std::size_t>(n));
    return Read::Some;
}

// The Read kind is dropped, so a timeout and the end of output both give an empty string.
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

// With WNOHANG, waitpid returns 0 while the child runs, giving nothing; once reaped, pid_ is -1
// and later calls get the cached status without touching a pid that may have been reused.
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
    // Tries each PATH entry split at ':', skipping empty ones: "/a::/b" tries /a and then /b.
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
    ProcessOptions options;
    options.output = ProcessOptions::Output::Inherit;
    ChildProcess child(body, options);
    if (!limit) {
        return child.wait();
    }
    const auto give_up = std::chrono::steady_clock::now() + *limit;
    // Polls every 20 ms; past the limit the child is killed and reaped, and kKilledAtLimit is
    // returned, which no real status can equal because those are never negative.
    while (!child.try_wait()) {
        if (std::chrono::steady_clock::now() > give_up) {
            child.kill(SIGKILL);
            child.wait();
            return kKilledAtLimit;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The child is already reaped here, so this returns the cached status.
    return *child.try_wait();
}

}  // namespace vandrel::testing
