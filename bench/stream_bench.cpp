// Stream reading throughput of the nymea client: 10,000 small notifications, one 1 MB reply and one 10 MB
// reply, fed to the stream reader in 64 KiB reads as a socket delivers them, beside nlohmann::json::parse of
// the same messages. The 10 MB reply must cost at most 11 times the 1 MB one (the reader is linear in its
// input).
#include "client/stream_framer.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

// Reads are cut at this size, so the 1 MB and 10 MB replies reach the framer in many pieces and it
// must carry an unfinished message from one feed to the next.
constexpr std::size_t kReadSize = 64 * 1024;

// Draws 32 hex digits and puts a dash before the 9th, 13th, 17th and 21st, giving the 8-4-4-4-12
// form; rng() % 16 is even over all digits because the generator's 2^32 outputs divide by 16.
std::string uuid(std::mt19937& rng) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 32; ++i) {
        if (i == 8 || i == 12 || i == 16 || i == 20) {
            out += '-';
        }
        out += kHex[rng() % 16];
    }
    return out;
}

// One newline-ended line, as the stream carries it; the value is rng() % 100000 divided by 100, so
// a draw of 12345 becomes 123.45.
std::string notification(std::mt19937& rng, unsigned id) {
    return fmt::format(
        R"({{"id":{},"notification":"Integrations.StateChanged","params":{{"stateTypeId":"{}","thingId":"{}","value":{}}}}})"
        "\n",
        id, uuid(rng), uuid(rng), static_cast<double>(rng() % 100000) / 100.0);
}

// A GetThings-like reply of about `bytes` bytes.
std::string large_reply(std::mt19937& rng, std::size_t bytes) {
    // The thing names below hold escaped quotes, so the reader meets backslashes inside strings.
    std::string out = R"({"id":7,"status":"success","params":{"thingError":"ThingErrorNoError","things":[)";
    bool first = true;
    // Whole things are appended until the size reaches `bytes`, so the reply ends larger by up to
    // one thing plus the closing text.
    while (out.size() < bytes) {
        if (!first) {
            out += ',';
        }
        first = false;
        out += fmt::format(
            R"({{"id":"{}","name":"Wallbox \"garage\" {}","params":[{{"paramTypeId":"{}","value":"192.168.1.{}"}}],)"
            R"("settings":[],"setupComplete":true,"states":[{{"stateTypeId":"{}","value":{}}},{{"stateTypeId":"{}",)"
            R"("value":"ChargingStateIdle"}}],"thingClassId":"{}"}})",
            uuid(rng), rng() % 100, uuid(rng), rng() % 255, uuid(rng), rng() % 22000, uuid(rng), uuid(rng));
    }
    // Closes the things array, params and the outer object; the newline ends the message.
    out += "]}}\n";
    return out;
}

// Keeps the fastest of `repeat` runs, which discards runs slowed by other load; with a repeat of
// zero it returns 1e9.
double seconds_of(const std::function<void()>& work, int repeat) {
    double best = 1e9;
    for (int i = 0; i < repeat; ++i) {
        const auto start = std::chrono::steady_clock::now();
        work();
        best =
            std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

std::size_t frame_all(const std::string& stream) {
    // The bound is far above the largest message here, so a false from feed means the framer
    // refused input it should take.
    vandrel::nymea::StreamFramer framer(64 * 1024 * 1024);
    std::size_t messages = 0;
    // substr clamps the last read to what remains, so a stream of 100,000 bytes is fed as 65,536
    // and then 34,464.
    for (std::size_t at = 0; at < stream.size(); at += kReadSize) {
        vandrel::nymea::Batch batch;
        if (!framer.feed(std::string_view(stream).substr(at, kReadSize), batch)) {
            std::fprintf(stderr, "bound exceeded\n");
            std::exit(1);
        }
        // A message spread over several reads counts once, in the batch of the feed that completes
        // it.
        messages += batch.size();
    }
    return messages;
}

std::size_t parse_each(const std::vector<std::string>& messages) {
    std::size_t count = 0;
    for (const auto& message : messages) {
        // Each message is parsed whole from its own string, without the 64 KiB splitting the
        // reader gets.
        count += nlohmann::json::parse(message).size();
    }
    return count;
}

struct Figures {
    double reader_seconds;
    double nlohmann_seconds;
};

Figures measure(const char* name, const std::vector<std::string>& messages, int repeat) {
    std::string stream;
    for (const auto& message : messages) {
        stream += message;
    }
    // Checked once before timing: unless the framer yields one message per input, the two columns
    // would measure different work.
    if (frame_all(stream) != messages.size()) {
        std::fprintf(stderr, "%s: message count differs\n", name);
        std::exit(1);
    }
    const double mb = static_cast<double>(stream.size()) / 1e6;
    const double reader = seconds_of([&] { frame_all(stream); }, repeat);
    const double nlohmann = seconds_of([&] { parse_each(messages); }, repeat);
    // A ratio above 1 means the stream reader is that many times faster than
    // nlohmann::json::parse.
    std::printf("%-28s %8.2f MB  stream reader %8.1f MB/s   nlohmann::json::parse %8.1f MB/s   ratio %.2fx\n",
                name, mb, mb / reader, mb / nlohmann, nlohmann / reader);
    return {reader, nlohmann};
}

}  // namespace

int main() {
    // A fixed seed makes every run build the same messages, so figures from different runs
    // compare.
    std::mt19937 rng(20240501);
    std::vector<std::string> notifications;
    for (unsigned i = 0; i < 10000; ++i) {
        notifications.push_back(notification(rng, i));
    }
    measure("10,000 small notifications", notifications, 5);
    const auto one = measure("one 1 MB reply", {large_reply(rng, 1'000'000)}, 5);
    const auto ten = measure("one 10 MB reply", {large_reply(rng, 10'000'000)}, 3);
    // Ten times the input within 11 times the time allows 10% over linear; anything more fails the
    // run with exit status 1.
    const double growth = ten.reader_seconds / one.reader_seconds;
    // nlohmann's own growth shows how much of it the building of the value tree costs on this machine.
    std::printf("10x the input costs %.2fx the time (target at most 11x): %s; nlohmann::json::parse: %.2fx\n",
                growth, growth <= 11.0 ? "linear" : "NOT LINEAR",
                ten.nlohmann_seconds / one.nlohmann_seconds);
    return growth <= 11.0 ? 0 : 1;
}
