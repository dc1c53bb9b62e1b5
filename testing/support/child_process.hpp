#pragma once

// Runs another program (or a function in a forked copy of this one) from a test, a test peer or a benchmark:
// its standard output and error come back through one pipe (or two, when the test tells them apart), or go to
// a file, nowhere or where this process writes. A child still running when the object goes is stopped and
// reaped, so that a failing test leaves no process behind. Needs no test framework: the peers and benchmarks
// built without one start their programs with it too.

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vandrel::testing {

struct ProcessOptions {
    ProcessOptions(std::vector<std::string> argv_ = {},
                   std::vector<std::pair<std::string, std::string>> environment_ = {})
        : argv(std::move(argv_)), environment(std::move(environment_)) {}

    // The program (a path, or a name looked up in PATH) and its arguments.
    std::vector<std::string> argv;
    // Set in the child on top of the test's own environment, or alone without `inherit_environment`.
    std::vector<std::pair<std::string, std::string>> environment;
    bool inherit_environment = true;
    // Where standard output goes, and standard error with it unless told otherwise: through the pipe that
    // `read_*` read, to the caller's own, nowhere, or to `output_file` (made afresh).
    enum class Output { Pipe, Inherit, Discard, File };
    Output output = Output::Pipe;
    std::filesystem::path output_file;
    // Standard error through a pipe of its own (`read_all_errors`) instead of mixed into the output.
    bool separate_errors = false;
    // Standard error nowhere, wherever the output goes.
    bool discard_errors = false;
    // Standard input from /dev/null instead of the caller's.
    bool null_input = false;
    // Sent to the child when the thread that started it ends, so that a peer goes with a process that dies.
    std::optional<int> parent_death_signal;
    // What a child still running when the object goes is ended with; SIGTERM for one that tidies up.
    int stop_signal = SIGKILL;
    // Switch the child to this user and group before it starts (needs root).
    std::optional<uid_t> user;
    std::optional<gid_t> group;
    // The child's supplementary groups (needs root); without them it keeps this process's.
    std::optional<std::vector<gid_t>> groups;
};

class ChildProcess {
  public:
    explicit ChildProcess(const ProcessOptions& options);
    // Runs `body` in a forked copy of this process, which ends with the status `body` returns; the program in
    // `options` is ignored. Fork only while this process runs a single thread, or let `body` keep to what is
    // safe after a fork.
    ChildProcess(const std::function<int()>& body, const ProcessOptions& options);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    // What the child wrote next, waiting at most `timeout` (for ever when negative); empty on timeout or at
    // the end of its output.
    std::string read_some(std::chrono::milliseconds timeout);

    enum class Read { Some, Nothing, End };
    // Appends what the child wrote next to `text`, waiting at most `timeout`; tells a timeout (`Nothing`)
    // from the end of the output.
    Read read_into(std::string& text, std::chrono::milliseconds timeout);

    // Everything the child writes until it closes its output.
    std::string read_all();
    // Everything the child writes to its standard error, with `separate_errors`.
    std::string read_all_errors();

    void kill(int signal);

    // The exit status, or 128 plus the number of the signal that ended the child.
    int wait();
    // The same without waiting: nothing while the child runs.
    std::optional<int> try_wait();

  private:
    void start(const ProcessOptions& options, const std::function<int()>& in_child);
    std::optional<int> reap(int flags);

    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    int status_ = -1;
    int stop_signal_ = SIGKILL;
};

struct RunResult {
    int status;
    std::string output;
    // Standard error, with `separate_errors`.
    std::string errors;
};

// Runs a program to its end.
RunResult run_process(const ProcessOptions& options);

// Whether `name` is an executable in PATH.
bool program_available(const std::string& name);

// Runs `body` in a forked copy of the test process, which ends with the status `body` returns, and
// returns the status as `ChildProcess::wait` does. For what must not happen in the test's own process: a
// kill in the middle of a write, giving up root. A child still running after `limit` (when one is given) is
// killed, and `kKilledAtLimit` returned.
int run_in_child(const std::function<int()>& body,
                 std::optional<std::chrono::milliseconds> limit = std::nullopt);
inline constexpr int kKilledAtLimit = -1;

}  // namespace vandrel::testing
