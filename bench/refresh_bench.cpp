// One things refresh against the nymead test peer, run as a separate process over loopback TCP, for
// installations of 100, 1,000 and 2,000 things: wall time, CPU time of this process and its peak RSS, for
// the first refresh (every thing announced as created) and the next one (nothing changed). Each size runs
// in a child process of its own so that the peak RSS is that size's. Targets: 1,000 things in at most
// 50 ms of CPU for the next refresh and at most twice that for the first; 2,000 in at most 2.1 times the
// CPU of 1,000.
#include "async/cancellation.hpp"
#include "async/channel.hpp"
#include "json/reader.hpp"
#include "json/uuid.hpp"
#include "log/console_sink.hpp"
#include "log/filter.hpp"
#include "log/sink.hpp"
#include "run.hpp"
#include "things/things_store.hpp"

#include "child_process.hpp"
#include "temp_directory.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_ZERO_STATS
#define CALLGRIND_DUMP_STATS_AT(name)
#endif

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#ifndef NYMEAD_PEER_BINARY
#error "NYMEAD_PEER_BINARY names the nymead test peer"
#endif
#ifndef NYMEAD_PEER_SAMPLE
#error "NYMEAD_PEER_SAMPLE names the sample installation"
#endif

namespace {

using namespace vandrel;
using Json = nlohmann::json;
namespace fs = std::filesystem;

std::string numbered_uuid(unsigned n, unsigned kind) {
    return fmt::format("{{{:08x}-{:04x}-4000-8000-{:012x}}}", n, kind, n);
}

// The sample's things, repeated with fresh ids and unique serial numbers and MAC addresses until there
// are `count` of them.
std::string installation(unsigned count) {
    std::ifstream in(NYMEAD_PEER_SAMPLE);
    std::stringstream text;
    text << in.rdbuf();
    Json doc = json::parse_value(text.str()).value();
    const Json sample = doc["things"];
    Json things = Json::array();
    for (unsigned i = 0; i < count; ++i) {
        Json thing = sample[i % sample.size()];
        thing["id"] = numbered_uuid(i, 1);
        thing["name"] = fmt::format("{} {}", thing["name"].get<std::string>(), i);
        for (auto& param : thing["params"]) {
            if (param["value"].is_string() && !param["value"].get<std::string>().empty()) {
                param["value"] = fmt::format("{}-{}", param["value"].get<std::string>(), i);
            }
        }
        things.push_back(std::move(thing));
    }
    doc["things"] = std::move(things);
    doc["livePower"] = Json::array();
    doc["rootMeterThingId"] = numbered_uuid(0, 1);
    return doc.dump();
}

std::uint16_t free_port() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
}

double seconds(const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

double cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double system_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return seconds(usage.ru_stime);
}

struct Figures {
    double wall_ms = 0;
    double cpu_ms = 0;
    // The part of the CPU time spent in the kernel (system calls); the rest is user time.
    double system_ms = 0;
    std::size_t messages = 0;
};

boost::asio::awaitable<void> refresh_once(nymea::ThingsStore& store,
                                          const async::Sender<nymea::NymeaConnectorRequest>& requests,
                                          const std::shared_ptr<nymea::PowerAverager>& averager,
                                          const std::shared_ptr<nymea::ServerUuidCell>& cell,
                                          Figures& figures) {
    // The messages stay queued until the refresh ends, as they would while the cloud link is down.
    auto [forward, forwarded] = async::unbounded_channel<common::OutboundMessage>();
    const auto wall = std::chrono::steady_clock::now();
    const double cpu = cpu_seconds();
    const double system = system_seconds();
    // Under callgrind (valgrind --tool=callgrind --collect-atstart=no is not needed: the counts are zeroed
    // here) each refresh is dumped on its own, which counts instructions reliably on a loaded machine.
    CALLGRIND_ZERO_STATS;
    auto refreshed =
        co_await nymea::refresh_things_store(store, std::move(forward), requests, averager, cell);
    CALLGRIND_DUMP_STATS_AT("refresh");
    figures.cpu_ms = (cpu_seconds() - cpu) * 1e3;
    figures.system_ms = (system_seconds() - system) * 1e3;
    figures.wall_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall).count();
    if (!refreshed) {
        std::fprintf(stderr, "refresh failed: %s\n", refreshed.error().c_str());
    }
    while (forwarded.try_receive()) {
        ++figures.messages;
    }
}

boost::asio::awaitable<void> measure(nymea::ThingsStore& store,
                                     async::Sender<nymea::NymeaConnectorRequest> requests,
                                     std::shared_ptr<nymea::PowerAverager> averager,
                                     std::shared_ptr<nymea::ServerUuidCell> cell, Figures& first,
                                     Figures& second) {
    auto executor = co_await boost::asio::this_coro::executor;
    // The handshake stores the server UUID; wait for it.
    for (int i = 0; i < 2000; ++i) {
        bool stored = false;
        {
            auto value = co_await cell->read();
            stored = value->has_value();
        }
        if (stored) {
            break;
        }
        boost::asio::steady_timer pause(executor, std::chrono::milliseconds(5));
        co_await pause.async_wait(boost::asio::use_awaitable);
    }
    co_await refresh_once(store, requests, averager, cell, first);
    co_await refresh_once(store, requests, averager, cell, second);
}

// Runs in a child process: serves the installation from a peer process and measures two refreshes.
int run_size(unsigned count) {
    // As the daemon's main does: one malloc arena for every thread. With an arena per thread the io thread's
    // heap grows and shrinks by mprotect calls that the daemon never makes.
    ::mallopt(M_ARENA_MAX, 1);
    // Only what goes wrong shows; VANDRELCONNECTOR_LOG=debug shows the refresh at work.
    const char* filter = std::getenv("VANDRELCONNECTOR_LOG");
    log::install_sink(std::make_shared<log::ConsoleSink>(
        log::Filter::parse(filter ? filter : "error").value_or(log::Filter()), false, stderr));
    const testing::TempDir scratch("refresh-bench");
    const fs::path dir = scratch.path();
    const fs::path sample = dir / "installation.json";
    std::ofstream(sample) << installation(count);
    const std::uint16_t port = free_port();
    testing::ProcessOptions peer_options({NYMEAD_PEER_BINARY, "--port", std::to_string(port), "--sample",
                                          sample.string(), "--interval", "0", "--quiet"});
    peer_options.output = testing::ProcessOptions::Output::Inherit;
    testing::ChildProcess peer(peer_options);

    // Two threads, as the daemon's runtime has several.
    boost::asio::thread_pool io(1);
    auto [request_sender, request_receiver] = async::channel<nymea::NymeaConnectorRequest>(64);
    auto [client_forward, client_forwarded] = async::unbounded_channel<common::OutboundMessage>();
    auto [config_sender, config_receiver] = async::unbounded_channel<nymea::CloudConfiguration>();
    auto averager = std::make_shared<nymea::PowerAverager>();
    auto cell = std::make_shared<nymea::ServerUuidCell>();
    async::CancellationToken token;
    async::Notify notify;
    nymea::ClientOptions options;
    boost::asio::co_spawn(
        io,
        nymea::run_nymea_client(fmt::format("127.0.0.1:{}", port), std::move(request_receiver),
                                client_forward, config_sender, averager, notify, token, cell, options),
        boost::asio::detached);
    nymea::ThingsStore store{dir / "snapshot.json", {}, false};
    Figures first;
    Figures second;
    auto measured = boost::asio::co_spawn(io, measure(store, request_sender, averager, cell, first, second),
                                          boost::asio::use_future);
    measured.wait();
    try {
        measured.get();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "measuring failed: %s\n", e.what());
    }
    token.cancel();
    io.join();

    peer.kill(SIGTERM);
    peer.wait();
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    std::printf(
        "%6u things  first refresh: %8.1f ms wall %7.1f ms CPU (%.1f user, %.1f system, %zu messages)  next: "
        "%8.1f ms wall %7.1f ms CPU (%.1f user, %.1f system, %zu messages)  peak RSS %ld KiB\n",
        count, first.wall_ms, first.cpu_ms, first.cpu_ms - first.system_ms, first.system_ms, first.messages,
        second.wall_ms, second.cpu_ms, second.cpu_ms - second.system_ms, second.system_ms, second.messages,
        usage.ru_maxrss);
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2) {
        return run_size(static_cast<unsigned>(std::stoul(argv[1])));
    }
    // Each size in a fresh process of its own, before any thread exists here.
    for (unsigned count : {100u, 1000u, 2000u}) {
        if (testing::run_in_child([count] { return run_size(count); }) != 0) {
            std::fprintf(stderr, "the run for %u things failed\n", count);
            return 1;
        }
    }
    return 0;
}
