// challenge-caller: a local program that hands the claiming service code challenges the way a user's
// program can, on the bus that DBUS_SYSTEM_BUS_ADDRESS names. It makes COUNT calls of `UpdateChallenge`,
// each with a challenge of SIZE letters (longer than a command line can carry), waiting PAUSE milliseconds
// (none when not given) after each, and prints one line per call: "reply" and the reply's length, or
// "error" and the D-Bus error's name. Exit status 0 once every call has been made, 2 on wrong arguments.
// `challenge-caller --leave CHALLENGE` makes one call with CHALLENGE, asking for the reply, and closes its
// connection as soon as the call is written, as a program does that exits right after calling.
// `challenge-caller --write CONNECTIONS CALLS SECONDS [hang-up]` opens CONNECTIONS connections and, round
// after round for SECONDS (one round at least), writes CALLS calls on each that ask for no reply, as fast as
// the bus takes them, reading nothing back; with "hang-up" it closes its connections after each round and
// opens new ones for the next. It prints "wrote N calls in R rounds".

#include <sdbus-c++/sdbus-c++.h>
#include <systemd/sd-bus.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

bool parse(std::string_view text, std::size_t& out) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

// Writes the call, then closes the connection without waiting for the reply.
int call_and_leave(const std::string& challenge) {
    auto connection = sdbus::createSystemBusConnection();
    {
        auto proxy = sdbus::createProxy(*connection, "org.pardovella.Claiming", "/org/pardovella/Claiming");
        auto call = proxy->createMethodCall("org.pardovella.Claiming1", "UpdateChallenge");
        call << challenge;
        // Asks for the reply, and goes before it comes.
        (void)proxy->callMethod(call, [](sdbus::MethodReply&, const sdbus::Error*) {});
    }
    // Closing flushes what is queued, then hangs up.
    connection.reset();
    std::puts("left");
    return 0;
}

struct BusUnref {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using Bus = std::unique_ptr<sd_bus, BusUnref>;

// Writes one call that asks for no reply; false when the bus refused it or went away.
bool write_call(sd_bus* bus, const std::string& challenge) {
    sd_bus_message* call = nullptr;
    if (sd_bus_message_new_method_call(bus, &call, "org.pardovella.Claiming", "/org/pardovella/Claiming",
                                       "org.pardovella.Claiming1", "UpdateChallenge") < 0) {
        return false;
    }
    const bool written = sd_bus_message_set_expect_reply(call, 0) >= 0 &&
                         sd_bus_message_append(call, "s", challenge.c_str()) >= 0 &&
                         sd_bus_send(bus, call, nullptr) >= 0;
    sd_bus_message_unref(call);
    return written;
}

int write_calls(std::size_t connections, std::size_t calls, std::size_t seconds, bool hang_up) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::vector<Bus> buses;
    std::size_t written = 0;
    std::size_t rounds = 0;
    do {
        while (buses.size() < connections) {
            sd_bus* bus = nullptr;
            if (sd_bus_open_system(&bus) < 0) {
                std::fputs("cannot connect\n", stderr);
                return 1;
            }
            buses.emplace_back(bus);
        }
        for (auto& bus : buses) {
            for (std::size_t i = 0; i < calls; ++i) {
                if (!write_call(bus.get(), "w-" + std::to_string(written))) {
                    std::fputs("cannot write\n", stderr);
                    return 1;
                }
                ++written;
            }
            // Waits until the bus has taken them all: the pace is the bus's.
            (void)sd_bus_flush(bus.get());
        }
        if (hang_up) {
            buses.clear();
        }
        ++rounds;
    } while (std::chrono::steady_clock::now() < end);
    std::printf("wrote %zu calls in %zu rounds\n", written, rounds);
    return 0;
}

int main(int argc, char** argv) {
    if (argc == 3 && std::string_view(argv[1]) == "--leave") {
        return call_and_leave(argv[2]);
    }
    if ((argc == 5 || argc == 6) && std::string_view(argv[1]) == "--write") {
        std::size_t connections = 0;
        std::size_t calls = 0;
        std::size_t seconds = 0;
        if (parse(argv[2], connections) && parse(argv[3], calls) && parse(argv[4], seconds) &&
            (argc == 5 || std::string_view(argv[5]) == "hang-up")) {
            return write_calls(connections, calls, seconds, argc == 6);
        }
    }
    std::size_t size = 0;
    std::size_t count = 0;
    std::size_t pause_ms = 0;
    if ((argc != 3 && argc != 4) || !parse(argv[1], size) || !parse(argv[2], count) ||
        (argc == 4 && !parse(argv[3], pause_ms))) {
        std::fputs(
            "usage: challenge-caller SIZE COUNT [PAUSE] | --leave CHALLENGE |"
            " --write CONNECTIONS CALLS SECONDS [hang-up]\n",
            stderr);
        return 2;
    }
    const std::string challenge(size, 'c');
    auto connection = sdbus::createSystemBusConnection();
    auto proxy = sdbus::createProxy(*connection, "org.pardovella.Claiming", "/org/pardovella/Claiming");
    for (std::size_t i = 0; i < count; ++i) {
        try {
            std::string reply;
            proxy->callMethod("UpdateChallenge")
                .onInterface("org.pardovella.Claiming1")
                .withTimeout(std::chrono::seconds(20))
                .withArguments(challenge)
                .storeResultsTo(reply);
            std::printf("reply %zu\n", reply.size());
        } catch (const sdbus::Error& error) {
            std::printf("error %s\n", error.getName().c_str());
        }
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    }
    return 0;
}
