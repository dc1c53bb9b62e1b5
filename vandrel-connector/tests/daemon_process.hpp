#pragma once

// The daemon binary as the service manager sees it: started with arguments and environment, its output
// read as it comes, stopped by a signal.

#include "child_process.hpp"

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace vandrel::testing {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Limits for things that take milliseconds; they only keep a broken daemon from hanging the suite.
inline constexpr auto kPatience = std::chrono::seconds(20);

class DaemonProcess {
  public:
    // `extra_env` entries ("NAME=value") come after the defaults (log filter "info", no colours, a system
    // bus address where no bus listens) and replace them.
    explicit DaemonProcess(std::vector<std::string> args, std::vector<std::string> extra_env = {});

    // Reads the output until `text` appears in it.
    bool wait_for_output(std::string_view text);
    // Reads the output until `text` has appeared `times` times.
    bool wait_for_count(std::string_view text, std::size_t times);
    // Takes in what output has come so far without waiting, so that a chatty daemon never blocks on a full
    // pipe while a test waits on something else.
    void drain();

    void signal(int number) { child_.kill(number); }
    pid_t pid() const { return child_.pid(); }

    // The exit status, or -1 when the process did not exit by itself within `limit`.
    int wait_for_exit(std::chrono::milliseconds limit = kPatience);

    const std::string& output() const { return output_; }
    std::size_t count(std::string_view text) const;

  private:
    // False at the end of the output, and when nothing came at once where `wait` is zero.
    bool read_some(std::chrono::milliseconds wait);

    ChildProcess child_;
    std::string output_;
};

}  // namespace vandrel::testing
