// The daemon's footprint, against a real mosquitto broker on loopback and the nymead test peer serving the
// sample installation:
//
// - Idle: the daemon program with every link up (settings that hold the MQTT credentials, so no
//   enrollment; a private system bus for the claiming service), beside `mosquitto_sub` subscribed to the
//   same broker: resident size (VmRSS) and thread count of both. Targets: at most 8 MB and at most 2.2x
//   `mosquitto_sub`.
// - Idle CPU at the default poll interval, with the MQTT link up: once with nymea quiet (a peer that makes no
//   changes), where the daemon wakes only for its own timers (target: at most 1 s per hour), and once with
//   the sample's power changes every 5 s, which it takes in between refreshes.
// - CPU per hour at the default poll interval: the idle rate with the sample's changes, plus the cost of one
//   refresh, measured with a 1 s poll interval (its time less that idle rate over its window, divided by the
//   ticks in that window), times the refreshes of an hour. Target: at most 3 s.
// - Drops: the daemon's run (the same tasks the program starts, on a runtime of the program's size) in a
//   forked process, with its reconnect back-offs made short through its seams; the resident size of that
//   process after 10 and after 1,000 nymead drops (the peer closes or resets the connection) and after 10 and
//   1,000 broker drops (a client takes over the daemon's client id). Target: flat, at most 10% more.
//
// CPU time is the sum of the daemon's threads' time on a processor, as the scheduler accounts it in
// nanoseconds: an idle window holds a few milliseconds, which the clock ticks of user and system time would
// round away. A thread that ends within a window takes its time with it; the daemon's threads all live as
// long as it does once it is connected.
//
// An argument names another build of the daemon program for the idle and CPU figures, so that two builds can
// be run side by side; the drops run the daemon's tasks as linked into this bench.

#include "child_process.hpp"
#include "cloud_client.hpp"
#include "frame/app.hpp"
#include "frame/daemon_tasks.hpp"
#include "mosquitto_broker.hpp"
#include "mqtt_supervisor.hpp"
#include "nymea_link/things_refresher.hpp"
#include "nymead_peer.hpp"
#include "private_bus.hpp"
#include "run.hpp"
#include "run_loop.hpp"
#include "sample_installation.hpp"
#include "settings/url.hpp"
#include "temp_directory.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace vandrel;
namespace fs = std::filesystem;

constexpr const char* kGateway = "3c1d2a56-7b0e-4f5a-9d31-8f2b6c4e9a10";
constexpr std::uint64_t kShortPollInterval = 1;
constexpr auto kSettle = 10s;
constexpr auto kIdleWindow = 120s;
constexpr auto kBusyWindow = 60s;
constexpr int kDrops = 1000;

[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "footprint_bench: %s\n", why.c_str());
    std::exit(1);
}

// A program started with its output in a file, stopped with SIGTERM and reaped when the object goes.
std::unique_ptr<testing::ChildProcess> start_program(const std::vector<std::string>& argv,
                                                     const fs::path& output) {
    testing::ProcessOptions options(argv);
    options.output = testing::ProcessOptions::Output::File;
    options.output_file = output;
    options.null_input = true;
    options.stop_signal = SIGTERM;
    try {
        return std::make_unique<testing::ChildProcess>(options);
    } catch (const std::exception&) {
        fail("cannot start " + argv[0]);
    }
}

// A line "Name:   value kB" of /proc/PID/status, as a number.
long status_field(pid_t pid, const std::string& name) {
    std::istringstream status(testing::read_file(fmt::format("/proc/{}/status", pid)));
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(name + ":")) {
            return std::stol(line.substr(name.size() + 1));
        }
    }
    fail(fmt::format("no {} for process {}", name, pid));
}

double rss_mib(pid_t pid) {
    return static_cast<double>(status_field(pid, "VmRSS")) / 1024.0;
}

// A line "Name:   value kB" of /proc/PID/smaps_rollup, in MiB.
double rollup_mib(pid_t pid, const std::string& name) {
    std::istringstream rollup(testing::read_file(fmt::format("/proc/{}/smaps_rollup", pid)));
    for (std::string line; std::getline(rollup, line);) {
        if (line.starts_with(name + ":")) {
            return static_cast<double>(std::stol(line.substr(name.size() + 1))) / 1024.0;
        }
    }
    fail(fmt::format("no {} for process {}", name, pid));
}

double private_mib(pid_t pid) {
    return rollup_mib(pid, "Private_Clean") + rollup_mib(pid, "Private_Dirty");
}

// Where the resident size lies: each mapped file (the program, each library) and the anonymous memory
// (heap, stacks, arenas), the largest eight.
std::string largest_mappings(pid_t pid) {
    std::istringstream smaps(testing::read_file(fmt::format("/proc/{}/smaps", pid)));
    std::map<std::string, long> sizes;
    std::string name;
    for (std::string line; std::getline(smaps, line);) {
        if (line.starts_with("Rss:")) {
            sizes[name] += std::stol(line.substr(4));
        } else if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) &&
                   line.find('-') < line.find(' ')) {
            // "start-end perms offset dev inode [path]": the path, if any, after the fifth field.
            std::istringstream fields(line);
            std::string skip;
            for (int i = 0; i < 5; ++i) {
                fields >> skip;
            }
            std::getline(fields >> std::ws, name);
            name = name.empty() ? "anonymous" : fs::path(name).filename().string();
        }
    }
    std::vector<std::pair<long, std::string>> ranked;
    for (const auto& [file, kib] : sizes) {
        ranked.emplace_back(kib, file);
    }
    std::sort(ranked.rbegin(), ranked.rend());
    ranked.resize(std::min<std::size_t>(ranked.size(), 8));
    std::vector<std::string> parts;
    for (const auto& [kib, file] : ranked) {
        parts.push_back(fmt::format("{} {}", file, kib));
    }
    return fmt::format("{}", fmt::join(parts, ", "));
}

// Time on a processor of the process's threads that run now, in seconds.
double cpu_seconds(pid_t pid) {
    std::uint64_t total = 0;
    const auto tasks = fs::path(fmt::format("/proc/{}/task", pid));
    std::error_code error;
    for (const auto& task : fs::directory_iterator(tasks, error)) {
        // "run-time wait-time timeslices", the first in nanoseconds; a thread that just ended reads empty.
        std::istringstream fields(testing::read_file(task.path() / "schedstat"));
        std::uint64_t run = 0;
        if (fields >> run) {
            total += run;
        }
    }
    if (error) {
        fail(fmt::format("cannot list the threads of process {}: {}", pid, error.message()));
    }
    return static_cast<double>(total) / 1e9;
}

bool wait_for_text(const fs::path& file, const std::string& text, std::chrono::seconds timeout) {
    return testing::wait_until([&] { return testing::read_file(file).find(text) != std::string::npos; },
                               timeout);
}

struct DaemonWorld {
    fs::path dir;
    testing::MosquittoBroker& broker;
    // The nymead peer with the sample's changes every 5 s, and one that makes none.
    std::uint16_t nymea_port;
    std::uint16_t quiet_nymea_port;
    std::string program;
};

// The daemon program, connected to the nymead peer at `nymea_port` and the broker.
std::unique_ptr<testing::ChildProcess> start_daemon(const DaemonWorld& world, std::uint16_t nymea_port,
                                                    std::uint64_t poll_interval, const fs::path& log) {
    const auto settings = world.dir / "Settings.toml";
    std::ofstream(settings) << fmt::format(
        "NYMEA_ADDR = \"127.0.0.1:{}\"\nPOLL_INTERVAL = {}\nSERIAL_NUMBER = \"SN-BENCH\"\n"
        "GATEWAY_ID = \"{}\"\nMQTT_URL = \"mqtt://127.0.0.1\"\nMQTT_PORT = {}\n"
        "MQTT_USERNAME = \"device-user\"\nMQTT_PASSWORD = \"device-secret\"\n",
        nymea_port, poll_interval, kGateway, world.broker.port());
    auto daemon = start_program({world.program, "--config-path", settings.string()}, log);
    if (!wait_for_text(log, "Subscribed to topic", 30s)) {
        fail("the daemon did not subscribe; its output:\n" + testing::read_file(log));
    }
    return daemon;
}

double cpu_over(pid_t pid, std::chrono::seconds window) {
    const double before = cpu_seconds(pid);
    std::this_thread::sleep_for(window);
    return cpu_seconds(pid) - before;
}

double per_hour(double seconds, std::chrono::seconds window) {
    return seconds * 3600.0 / static_cast<double>(window.count());
}

void idle_and_cpu(const DaemonWorld& world) {
    auto daemon = start_daemon(world, world.quiet_nymea_port, daemon::kDefaultPollInterval,
                               world.dir / "daemon-quiet.log");
    std::this_thread::sleep_for(kSettle);
    const double quiet = cpu_over(daemon->pid(), kIdleWindow);
    daemon.reset();

    daemon = start_daemon(world, world.nymea_port, daemon::kDefaultPollInterval, world.dir / "daemon.log");
    const auto sub =
        start_program({"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(world.broker.port()), "-u",
                       "cloud", "-P", "cloud-secret", "-q", "1", "-t", fmt::format("device/{}/#", kGateway)},
                      world.dir / "sub.log");
    std::this_thread::sleep_for(kSettle);
    const double daemon_rss = rss_mib(daemon->pid());
    const double sub_rss = rss_mib(sub->pid());
    std::printf(
        "idle RSS: daemon %.2f MiB (%ld threads), mosquitto_sub %.2f MiB (%ld threads): ratio %.2f "
        "(targets: at most 8 MB = %.2f MiB, at most 2.2)\n",
        daemon_rss, status_field(daemon->pid(), "Threads"), sub_rss, status_field(sub->pid(), "Threads"),
        daemon_rss / sub_rss, 8e6 / (1024.0 * 1024.0));
    std::printf(
        "idle private memory (USS): daemon %.2f MiB, mosquitto_sub %.2f MiB; PSS: daemon %.2f MiB, "
        "mosquitto_sub %.2f MiB\n",
        private_mib(daemon->pid()), private_mib(sub->pid()), rollup_mib(daemon->pid(), "Pss"),
        rollup_mib(sub->pid(), "Pss"));
    std::printf("daemon's resident mappings, largest first (KiB): %s\n",
                largest_mappings(daemon->pid()).c_str());

    const double idle = cpu_over(daemon->pid(), kIdleWindow);
    const double idle_rate = idle / static_cast<double>(kIdleWindow.count());
    std::printf(
        "idle CPU at the %llu s poll interval, MQTT link up, over %lld s: nymea quiet %.1f ms = %.2f s per "
        "hour (target at most 1 s); with the sample's power changes every 5 s %.1f ms = %.2f s per hour\n",
        static_cast<unsigned long long>(daemon::kDefaultPollInterval),
        static_cast<long long>(kIdleWindow.count()), quiet * 1000.0, per_hour(quiet, kIdleWindow),
        idle * 1000.0, per_hour(idle, kIdleWindow));
    daemon.reset();

    daemon = start_daemon(world, world.nymea_port, kShortPollInterval, world.dir / "daemon-busy.log");
    std::this_thread::sleep_for(kSettle);
    const double busy = cpu_over(daemon->pid(), kBusyWindow);
    const double ticks = static_cast<double>(kBusyWindow.count()) / static_cast<double>(kShortPollInterval);
    const double per_refresh =
        std::max(0.0, busy - idle_rate * static_cast<double>(kBusyWindow.count())) / ticks;
    const double refreshes_per_hour = 3600.0 / static_cast<double>(daemon::kDefaultPollInterval);
    const double hourly = idle_rate * 3600.0 + per_refresh * refreshes_per_hour;
    std::printf("CPU: %.3f s over %lld s at a %llu s interval: %.1f ms per refresh\n", busy,
                static_cast<long long>(kBusyWindow.count()),
                static_cast<unsigned long long>(kShortPollInterval), per_refresh * 1000.0);
    std::printf(
        "CPU per hour at the default poll interval with the sample's changes every 5 s: %.2f s (%.4f%% of "
        "one "
        "core; target at most 3 s)\n",
        hourly, hourly / 36.0);
}

// The daemon's tasks with their reconnect back-offs cut to a millisecond.
daemon::RunTasks fast_reconnecting_tasks(const fs::path& snapshot) {
    auto tasks = daemon::daemon_run_tasks();
    tasks.nymea_client = [](daemon::RunContext& run) {
        nymea::ClientOptions options;
        options.backoff_sleep = [](common::BackoffDuration) -> std::chrono::nanoseconds { return 1ms; };
        return daemon::start_nymea_client(run, std::move(options));
    };
    tasks.mqtt_supervisor = [](daemon::RunContext& run) {
        mqtt::MqttStackOptions options;
        options.reconnect_first_delay = 1ms;
        options.reconnect_max_delay = 1ms;
        return daemon::start_mqtt_supervisor(run, std::move(options));
    };
    tasks.periodic_data_loop = [snapshot](daemon::RunContext& run) {
        daemon::PeriodicDataOptions options;
        options.things = daemon::make_things_refresher;
        options.snapshot_path = snapshot;
        return daemon::start_periodic_data_loop(run, std::move(options));
    };
    return tasks;
}

constexpr std::string_view kStatusMethod = "Hems.SetMqttConnectionStatus";

// Follows the daemon's reports of its cloud link to nymead, heartbeat repeats included.
class StatusReports {
  public:
    explicit StatusReports(const testing::NymeadPeer& peer) : peer_(peer) {}

    // Waits for the next report that says `connected`, skipping any other.
    void wait_for(bool connected) {
        for (;;) {
            auto report = peer_.wait_for_method(kStatusMethod, next_++, 30s);
            if (!report) {
                fail("the daemon stopped reporting its cloud link");
            }
            if (report->params()->at("connected").get<bool>() == connected) {
                return;
            }
        }
    }

  private:
    const testing::NymeadPeer& peer_;
    std::size_t next_ = 0;
};

void print_growth(const char* what, double after_10, double after_1000) {
    std::printf("RSS after 10 %s %.2f MiB, after %d %.2f MiB (%+.1f%%; target at most +10%%)\n", what,
                after_10, kDrops, after_1000, (after_1000 / after_10 - 1.0) * 100.0);
}

// The daemon's run in a process of its own, so that its resident size holds neither the peer's records nor
// the clients of the bench. Forked while the bench still runs a single thread; ends by SIGTERM.
std::unique_ptr<testing::ChildProcess> fork_daemon_run(const DaemonWorld& world, std::uint16_t nymea_port) {
    const auto run = [&world, nymea_port] {
        daemon::Configuration config;
        config.nymea_addr = *daemon::parse_socket_address(fmt::format("127.0.0.1:{}", nymea_port));
        config.poll_interval = daemon::kDefaultPollInterval;
        config.serial_number = "SN-BENCH";
        config.gateway_id = kGateway;
        config.mqtt_url = *daemon::parse_url("mqtt://127.0.0.1");
        config.mqtt_port = world.broker.port();
        config.mqtt_username = "device-user";
        config.mqtt_password = "device-secret";
        boost::asio::thread_pool pool(daemon::kRuntimeThreads);
        async::CancellationToken token;
        const auto tasks = fast_reconnecting_tasks(world.dir / "snapshot.json");
        boost::asio::co_spawn(pool, daemon::run_event_loop(config, token, tasks), boost::asio::detached);
        pool.join();
        return 0;
    };
    testing::ProcessOptions options;
    options.output = testing::ProcessOptions::Output::Inherit;
    options.stop_signal = SIGTERM;
    return std::make_unique<testing::ChildProcess>(run, options);
}

void drops(const DaemonWorld& world) {
    testing::PeerOptions peer_options;
    peer_options.port = testing::free_port();
    const auto run = fork_daemon_run(world, peer_options.port);
    testing::NymeadPeer peer(peer_options);
    auto sample = testing::SampleInstallation::load(NYMEAD_PEER_SAMPLE);
    if (!sample) {
        fail("cannot load the sample installation");
    }
    testing::serve_sample(peer, *sample);
    peer.start();
    StatusReports reports(peer);
    reports.wait_for(true);

    double after_10 = 0;
    for (int i = 1; i <= kDrops; ++i) {
        const auto accepted = peer.connection_count();
        const auto requests = peer.request_count();
        if (i % 2 == 0) {
            peer.reset_connections();
        } else {
            peer.close_connections();
        }
        // Back once the new connection has asked something: the handshake is under way.
        if (!peer.wait_for_connections(accepted + 1, 30s) ||
            !testing::wait_until([&] { return peer.request_count() > requests; }, 30s)) {
            fail(fmt::format("the daemon did not come back after nymead drop {}", i));
        }
        if (i == 10) {
            after_10 = rss_mib(run->pid());
        }
    }
    print_growth("nymead drops", after_10, rss_mib(run->pid()));

    for (int i = 1; i <= kDrops; ++i) {
        // A client with the daemon's client id takes the session over: the broker drops the daemon, which
        // reconnects and takes it back in turn.
        testing::CloudClient thief(world.broker.port(), "device-user", "device-secret", "device-user");
        if (!thief.connect(30s)) {
            fail("the broker refused the client taking over");
        }
        reports.wait_for(false);
        reports.wait_for(true);
        if (i == 10) {
            after_10 = rss_mib(run->pid());
        }
    }
    print_growth("broker drops", after_10, rss_mib(run->pid()));
    std::printf("the daemon's run after the drops: %ld threads\n", status_field(run->pid(), "Threads"));
    run->kill(SIGTERM);
    run->wait();
}

}  // namespace

int main(int argc, char** argv) {
    // The figures appear as they are measured, also when the output is a file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc > 2) {
        fail("usage: footprint_bench [DAEMON_PROGRAM]");
    }
    const std::string program = argc == 2 ? argv[1] : VANDREL_CONNECTOR_BINARY;
    std::optional<testing::TempDir> scratch;
    try {
        scratch.emplace("footprint-bench");
    } catch (const std::exception&) {
        fail("cannot make a temporary directory");
    }
    const fs::path dir = scratch->path();
    testing::MosquittoBroker broker;
    broker.start();
    // The claiming service's link: a system bus of the bench's own.
    testing::PrivateBus bus;
    bus.export_address();
    const auto nymea_port = testing::free_port();
    {
        const auto nymead = start_program({NYMEAD_PEER_BINARY, "--port", std::to_string(nymea_port),
                                           "--quiet", "--sample", NYMEAD_PEER_SAMPLE},
                                          dir / "nymead.log");
        if (!testing::wait_for_port(nymea_port, 10s)) {
            fail("the nymead peer did not listen");
        }
        // Picked once the first peer listens, so that it cannot be the same port.
        const auto quiet_nymea_port = testing::free_port();
        const auto quiet_nymead =
            start_program({NYMEAD_PEER_BINARY, "--port", std::to_string(quiet_nymea_port), "--quiet",
                           "--interval", "0", "--sample", NYMEAD_PEER_SAMPLE},
                          dir / "nymead-quiet.log");
        if (!testing::wait_for_port(quiet_nymea_port, 10s)) {
            fail("the quiet nymead peer did not listen");
        }
        idle_and_cpu(DaemonWorld{dir, broker, nymea_port, quiet_nymea_port, program});
    }
    drops(DaemonWorld{dir, broker, nymea_port, 0, program});
    return 0;
}
