// challenge-caller: a local program that hands the claiming service code challenges the way a user's
// program can, on the bus that DBUS_SYSTEM_BUS_ADDRESS names. It makes COUNT calls of `UpdateChallenge`,
// each with a challenge of SIZE letters (longer than a command line can carry), waiting PAUSE milliseconds
// (none when not given) after each, and prints one line per call: "reply" and the reply's length, or
// "error" and the D-Bus error's name. Exit status 0 once every call has been made, 2 on wrong arguments.
// `challenge-caller --leave CHALLENGE` makes one call with CHALLENGE, asking for the reply, and closes its
// connection as soon as the call is written, as a program does that exits right after calling.

#include <sdbus-c++/sdbus-c++.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>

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

int main(int argc, char** argv) {
    if (argc == 3 && std::string_view(argv[1]) == "--leave") {
        return call_and_leave(argv[2]);
    }
    std::size_t size = 0;
    std::size_t count = 0;
    std::size_t pause_ms = 0;
    if ((argc != 3 && argc != 4) || !parse(argv[1], size) || !parse(argv[2], count) ||
        (argc == 4 && !parse(argv[3], pause_ms))) {
        std::fputs("usage: challenge-caller SIZE COUNT [PAUSE] | --leave CHALLENGE\n", stderr);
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
