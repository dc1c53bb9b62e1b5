// nymead-peer: serves the sample installation over nymea's JSON-RPC so that the daemon can run
// against it without a real nymead, and keeps the power values moving.

#include "nymead_peer.hpp"
#include "sample_installation.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#ifndef NYMEAD_PEER_SAMPLE
#define NYMEAD_PEER_SAMPLE "sample-installation.json"
#endif

namespace {

constexpr std::string_view kUsage =
    "usage: nymead-peer [--port PORT] [--address ADDRESS] [--sample FILE] [--interval SECONDS] [--quiet]\n"
    "  --port      TCP port to listen on (default 2223)\n"
    "  --address   address to listen on (default 127.0.0.1)\n"
    "  --sample    the installation to serve (default " NYMEAD_PEER_SAMPLE
    ")\n"
    "  --interval  seconds between two rounds of power changes (default 5, 0: none)\n"
    "  --quiet     do not print connections and requests\n"
    "Lines on standard input change the installation while it is served:\n"
    "  add <thing JSON> | rename <thing id> <name> | param <thing id> <param type id> <value JSON> | remove "
    "<thing id>\n"
    "and one sends bytes to every connection as they are (a notification of any size or shape, say):\n"
    "  send-file <path>\n";

struct Options {
    std::uint16_t port = 2223;
    std::string address = "127.0.0.1";
    std::string sample = NYMEAD_PEER_SAMPLE;
    unsigned interval = 5;
    bool quiet = false;
};

// Succeeds only when from_chars uses the whole text: "80x" and "" fail, and a value too large for
// N fails instead of wrapping. For example, 70000 for the uint16_t port gives result_out_of_range.
template <class N>
bool parse_number(std::string_view text, N& out) {
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && ptr == text.data() + text.size();
}

// Gives the options, or none after printing why they cannot be used (or the help).
std::optional<Options> parse_options(int argc, char** argv, int& status) {
    Options o;
    // The exit code stays 2 for any refused option; only the help path sets it to 0.
    status = 2;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            std::cout << kUsage;
            status = 0;
            return std::nullopt;
        }
        if (arg == "--quiet") {
            o.quiet = true;
            continue;
        }
        // Only --quiet stands alone. Every other argument takes the next one as its value, so an
        // unknown flag at the very end is reported as a missing value.
        if (i + 1 >= argc) {
            std::cerr << "nymead-peer: unknown option or missing value: " << arg << "\n" << kUsage;
            return std::nullopt;
        }
        // The value is a view into argv, which lives until main returns. The address and sample
        // members copy it into their own strings.
        std::string_view value = argv[++i];
        bool ok = true;
        if (arg == "--port") {
            ok = parse_number(value, o.port);
        } else if (arg == "--interval") {
            ok = parse_number(value, o.interval);
        } else if (arg == "--address") {
            o.address = value;
        } else if (arg == "--sample") {
            o.sample = value;
        } else {
            ok = false;
        }
        if (!ok) {
            std::cerr << "nymead-peer: invalid option: " << arg << " " << value << "\n" << kUsage;
            return std::nullopt;
        }
    }
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    int status = 0;
    // status means something only when no options come back: 0 after the help, 2 after an error.
    auto options = parse_options(argc, argv, status);
    if (!options) {
        return status;
    }
    auto sample = vandrel::testing::SampleInstallation::load(options->sample);
    if (!sample) {
        std::cerr << "nymead-peer: " << sample.error().to_string() << "\n";
        return 1;
    }

    // One mutex keeps the io thread's log lines and the command thread's lines from interleaving
    // on standard output.
    std::mutex out;
    vandrel::testing::PeerOptions peer_options;
    peer_options.address = options->address;
    peer_options.port = options->port;
    if (!options->quiet) {
        // With --quiet no log is set, so the peer prints nothing about connections and requests.
        // Otherwise this runs on the peer's io thread.
        peer_options.log = [&out](const std::string& line) {
            std::lock_guard lock(out);
            std::cout << "nymead-peer: " << line << std::endl;
        };
    }
    vandrel::testing::NymeadPeer peer(peer_options);
    vandrel::testing::serve_sample(peer, *sample);
    try {
        // Lands here both when the port cannot be bound and when make_address rejects --address.
        // Only numeric addresses parse, so "localhost" ends here.
        peer.start();
    } catch (const std::exception& e) {
        std::cerr << "nymead-peer: cannot listen on " << options->address << ":" << options->port << ": "
                  << e.what() << "\n";
        return 1;
    }

    // Commands from standard input; the thread is left blocked in its read when the peer stops.
    std::thread([&sample, &peer, &out] {
        // The prefix includes its trailing space, so the path is everything after it, spaces
        // included. A bare "send-file" goes on to apply_command and is refused or applied there.
        constexpr std::string_view kSendFile = "send-file ";
        std::string line;
        while (std::getline(std::cin, line)) {
            if (line.empty()) {
                continue;
            }
            if (line.starts_with(kSendFile)) {
                const std::string path = line.substr(kSendFile.size());
                std::ifstream file(path, std::ios::binary);
                if (!file) {
                    std::lock_guard lock(out);
                    std::cout << "nymead-peer: send-file: cannot read " << path << std::endl;
                    continue;
                }
                // Read whole and in binary, so line feeds and any other bytes reach every open
                // connection unchanged, in one write.
                std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
                std::lock_guard lock(out);
                std::cout << "nymead-peer: sent " << bytes.size() << " bytes of " << path << std::endl;
                peer.send_raw(std::move(bytes));
                continue;
            }
            // Gives text when the command is refused and nothing when it was applied. Either
            // outcome is printed.
            auto refused = (*sample)->apply_command(line);
            std::lock_guard lock(out);
            std::cout << "nymead-peer: " << (refused ? *refused : "applied: " + line) << std::endl;
        }
    }).detach();

    // A second io_context on the main thread serves only the signals and the power ticks; the peer
    // runs its own.
    boost::asio::io_context io;
    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
    boost::asio::steady_timer tick(io);
    // SIGINT or SIGTERM cancels the pending tick and stops this loop, so run returns and the peer
    // is stopped below.
    signals.async_wait([&](boost::system::error_code, int) {
        tick.cancel();
        io.stop();
    });
    // schedule rearms itself from the completion handler, which is why it must be a std::function
    // able to name itself. Each round starts interval seconds after the previous advance: with 5,
    // advance runs at about 5, 10 and 15 s.
    std::function<void()> schedule = [&] {
        tick.expires_after(std::chrono::seconds(options->interval));
        tick.async_wait([&](boost::system::error_code ec) {
            // The cancel from the signal handler arrives as an error here and ends the chain.
            if (ec) {
                return;
            }
            (*sample)->advance();
            schedule();
        });
    };
    // With --interval 0 no timer is armed; the pending signal wait alone keeps io.run from
    // returning.
    if (options->interval > 0) {
        schedule();
    }
    io.run();
    peer.stop();
    return 0;
}
