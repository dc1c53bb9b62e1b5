// Reading throughput of nymead's traffic: the project's reader (envelopes read straight
// from the text, params kept as a value tree), nlohmann::json::parse and simdjson's DOM
// parser, on the same generated stream of replies and notifications (about 1 MB).
// Writing throughput of the cloud's messages: assets into a reused buffer, asset-change
// events and telemetry through serialize_outbound_payload, with the allocations each makes.
#include "json/codec.hpp"
#include "model/asset.hpp"
#include "model/nymea_response.hpp"
#include "model/outbound.hpp"

#include "counting_new.hpp"

#include <fmt/format.h>
#include <simdjson.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

// Builds a 36-character id in the 8-4-4-4-12 layout: 32 hex digits from `rng`, with a dash added
// before digits 8, 12, 16 and 20. Being drawn from the seeded generator, the same seed gives the
// same ids on every run.
std::string uuid(std::mt19937& rng) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 32; ++i) {
        if (i == 8 || i == 12 || i == 16 || i == 20)
            out += '-';
        out += kHex[rng() % 16];
    }
    return out;
}

// Returns JSON text ready to splice in unquoted, with one of four kinds equally likely. These are
// a decimal with up to two fractional digits (a draw of 12345 gives 123.45), a boolean, an integer
// below 5000, or a string.
std::string state_value(std::mt19937& rng) {
    switch (rng() % 4) {
        case 0:
            return fmt::format("{}", static_cast<double>(rng() % 100000) / 100.0);
        case 1:
            return (rng() % 2) ? "true" : "false";
        case 2:
            return fmt::format("{}", rng() % 5000);
        default:
            // The string carries its own quotes because the callers insert every value as raw
            // text.
            return "\"ChargingStateIdle\"";
    }
}

// One state-change notification holding two ids, the value, two nulls and an empty array, so the
// readers meet every scalar kind as well as nested objects.
std::string notification(std::mt19937& rng, unsigned id) {
    return fmt::format(
        R"({{"id":{},"notification":"Integrations.StateChanged","params":{{"thingId":"{}","stateTypeId":"{}","value":{},"minValue":null,"maxValue":null,"possibleValues":[]}}}})",
        id, uuid(rng), uuid(rng), state_value(rng));
}

std::string reply(std::mt19937& rng, unsigned id) {
    std::string things;
    // Between 3 and 7 things, each with 8 states and one param, so a reply is several times the
    // size of a notification.
    int count = 3 + static_cast<int>(rng() % 5);
    for (int t = 0; t < count; ++t) {
        std::string states;
        for (int s = 0; s < 8; ++s) {
            // The leading comma is written only from the second item on, which keeps the array
            // valid JSON; the things below use the same rule.
            states += fmt::format(R"({}{{"stateTypeId":"{}","value":{},"filter":"none"}})", s ? "," : "",
                                  uuid(rng), state_value(rng));
        }
        // The name holds escaped quotes, so each reader has to handle escapes and not just scan
        // for the closing quote.
        things += fmt::format(
            R"({}{{"id":"{}","thingClassId":"{}","name":"Thing {} with a \"quoted\" name","setupStatus":"ThingSetupStatusComplete","setupError":"ThingErrorNoError","params":[{{"paramTypeId":"{}","value":"192.168.0.{}"}}],"settings":[],"states":[{}],"loggedStateTypeIds":[]}})",
            t ? "," : "", uuid(rng), uuid(rng), t, uuid(rng), t, states);
    }
    return fmt::format(R"({{"id":{},"status":"success","params":{{"things":[{}]}}}})", id, things);
}

struct Traffic {
    std::vector<std::string> messages;
    std::size_t bytes = 0;
};

// Uses a fixed seed, so all three readers get the identical stream. About one message in ten is a
// reply, and ids count up from 1. The loop stops once `bytes` reaches `target`, so the total
// exceeds it by up to one message.
Traffic generate(std::size_t target) {
    std::mt19937 rng(20261212);
    Traffic t;
    unsigned id = 1;
    while (t.bytes < target) {
        std::string m = (rng() % 10 == 0) ? reply(rng, id) : notification(rng, id);
        t.bytes += m.size();
        t.messages.push_back(std::move(m));
        ++id;
    }
    return t;
}

// Best of several rounds, in MB/s.
double measure(const Traffic& traffic, const std::function<std::size_t(const std::string&)>& read) {
    double best = 0;
    std::size_t sink = 0;
    // Keeps the best of 15 rounds, with MB meaning 1e6 bytes: 1,000,000 bytes read in 5 ms gives
    // 200 MB/s.
    for (int round = 0; round < 15; ++round) {
        auto start = std::chrono::steady_clock::now();
        for (const auto& m : traffic.messages)
            sink += read(m);
        std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        best = std::max(best, static_cast<double>(traffic.bytes) / 1e6 / elapsed.count());
    }
    // Printing only when `sink` is zero makes the summed results observable, so the compiler
    // cannot drop the reads as unused.
    if (sink == 0)
        std::puts("");
    return best;
}

using namespace vandrel;

// Each byte takes the low 8 bits of one draw; the writers only need distinct ids, not any
// particular version bits.
json::Uuid random_uuid(std::mt19937& rng) {
    json::Uuid u{};
    for (auto& b : u.data)
        b = static_cast<std::uint8_t>(rng());
    return u;
}

// An asset as the refresh builds one for a meter with a dozen states and a few settings.
common::Asset sample_asset(std::mt19937& rng) {
    using namespace common;
    Asset a{.id = random_uuid(rng), .kind = AssetKind::NtpEl};
    a.label = "Meter \"main\" in the cellar";
    a.manufacturer = "Manufacturer";
    a.interfaces = std::vector<std::string>{"energymeter", "smartmeterconsumer", "smartmeterproducer"};
    std::vector<Signal> signals;
    for (int i = 0; i < 12; ++i) {
        signals.push_back(Signal{.id = random_uuid(rng),
                                 .display_name = fmt::format("Signal {}", i),
                                 .name = fmt::format("signal{}", i),
                                 .kind = SignalKind::ElectricPowerMinus,
                                 .min_value = Quantity{Power{-static_cast<double>(rng() % 100000) / 7.0}},
                                 .max_value = Quantity{Power{static_cast<double>(rng() % 100000) / 7.0}}});
    }
    a.signals = std::move(signals);
    std::vector<Setting> settings;
    for (int i = 0; i < 4; ++i) {
        settings.push_back(Setting{.id = random_uuid(rng),
                                   .value = Quantity{std::uint64_t{rng() % 1000}},
                                   .display_name = fmt::format("Setting {}", i),
                                   .name = fmt::format("setting{}", i)});
    }
    a.settings = std::move(settings);
    a.commands = std::vector<Command>{};
    a.thing_config = ThingConfig{.thing_id = random_uuid(rng), .thing_class_id = random_uuid(rng)};
    return a;
}

common::AssetSnapshot sample_snapshot(std::mt19937& rng) {
    using namespace common;
    AssetSnapshot s;
    s.asset_uuid = random_uuid(rng);
    // The current time, so each run's telemetry text differs in its timestamp but not in its
    // length pattern.
    s.timestamp = DateTime::now();
    for (int i = 0; i < 8; ++i) {
        s.measurements.push_back(
            Measurement{.signal_id = random_uuid(rng),
                        .name = fmt::format("state{}", i),
                        .kind = SignalKind::ElectricPowerMinus,
                        .quantity = Quantity{Power{static_cast<double>(rng() % 100000) / 3.0}}});
    }
    return s;
}

struct WriteFigures {
    double mb_per_s = 0;
    double allocations_per_message = 0;
    std::size_t bytes_per_message = 0;
};

// Best of several rounds over the messages, each written by `write`, which returns the bytes.
template <class Item, class Write>
WriteFigures measure_writing(const std::vector<Item>& items, Write&& write) {
    // `mb_per_s` keeps the best round. `allocations_per_message` and `bytes` are overwritten each
    // round, so both come from the last round. The byte average is truncated: 600,123 bytes over
    // 500 items gives 1200.
    WriteFigures f;
    std::size_t bytes = 0;
    for (int round = 0; round < 15; ++round) {
        bytes = 0;
        // The counter comes from `counting_new.hpp`; its growth over one round, divided by the
        // item count, gives the allocations per message.
        const std::size_t allocations_before = vandrel::testing::allocation_count();
        auto start = std::chrono::steady_clock::now();
        for (const auto& item : items)
            bytes += write(item);
        std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        f.mb_per_s = std::max(f.mb_per_s, static_cast<double>(bytes) / 1e6 / elapsed.count());
        f.allocations_per_message =
            static_cast<double>(vandrel::testing::allocation_count() - allocations_before) /
            static_cast<double>(items.size());
    }
    f.bytes_per_message = bytes / items.size();
    return f;
}

void print_writing(const char* what, const WriteFigures& f) {
    fmt::print("{:<40} {:8.1f} MB/s  {:6} bytes  {:5.1f} allocations each\n", what, f.mb_per_s,
               f.bytes_per_message, f.allocations_per_message);
}

void bench_writing() {
    std::mt19937 rng(20261213);
    std::vector<common::Asset> assets;
    std::vector<common::OutboundMessage> events;
    std::vector<common::OutboundMessage> telemetry;
    // 500 of each kind. Each event copies the asset just appended, so events and assets describe
    // the same meters.
    for (int i = 0; i < 500; ++i) {
        assets.push_back(sample_asset(rng));
        events.push_back(common::OutboundMessage::event(
            common::EventPayload{common::AssetChangeEvent{common::AssetChangeType::Updated, assets.back()}}));
        telemetry.push_back(common::OutboundMessage::telemetry(sample_snapshot(rng)));
    }
    std::string buffer;
    print_writing("serialize_asset into a reused buffer",
                  measure_writing(assets, [&](const common::Asset& a) {
                      // Clearing keeps the buffer's capacity, so after the first round the figure
                      // shows what `serialize_asset` allocates itself rather than the buffer's
                      // growth, and `buffer.size()` counts this asset alone.
                      buffer.clear();
                      if (!common::serialize_asset(buffer, a))
                          throw std::runtime_error("asset not written");
                      return buffer.size();
                  }));
    // Builds a fresh string per message; the events and the telemetry share this one lambda.
    auto payload = [](const common::OutboundMessage& m) {
        auto text = common::serialize_outbound_payload(m);
        if (!text)
            throw std::runtime_error(text.error().to_string());
        return text->size();
    };
    print_writing("serialize_outbound_payload, asset change", measure_writing(events, payload));
    print_writing("serialize_outbound_payload, telemetry", measure_writing(telemetry, payload));
    fmt::print("sizeof(OutboundMessage): {} bytes\n", sizeof(common::OutboundMessage));
}

}  // namespace

int main() {
    Traffic traffic = generate(1'000'000);
    // The padded copies are made before any timing, so the simdjson figure leaves out the copy
    // that its parser's padding rule requires.
    std::vector<simdjson::padded_string> padded;
    for (const auto& m : traffic.messages)
        padded.emplace_back(m);

    double ours = measure(traffic, [](const std::string& m) {
        auto r = vandrel::json::from_text<vandrel::common::NymeaResponse>(m);
        if (!r)
            throw std::runtime_error(r.error().to_string());
        // Returns the params' size, or 1 without params, so that `sink` grows for every message.
        return r->params ? r->params->size() : std::size_t{1};
    });
    double lohmann = measure(traffic, [](const std::string& m) { return nlohmann::json::parse(m).size(); });
    simdjson::dom::parser parser;
    std::size_t index = 0;
    // Ignores its argument and walks `padded` by its own index instead. Because `padded` holds
    // exactly as many entries as `messages`, the index stays in step across rounds: after one
    // round it is N, and N % N is 0 again.
    double simd = measure(traffic, [&](const std::string&) {
        auto doc = parser.parse(padded[index++ % padded.size()]);
        return doc.error() ? std::size_t{0} : std::size_t{1};
    });

    fmt::print("messages: {}, bytes: {}\n", traffic.messages.size(), traffic.bytes);
    fmt::print("project reader (envelopes):  {:8.1f} MB/s\n", ours);
    fmt::print("nlohmann::json::parse:       {:8.1f} MB/s\n", lohmann);
    fmt::print("simdjson DOM:                {:8.1f} MB/s\n", simd);
    // A ratio above 1 means the project's reader is the faster one.
    fmt::print("project / nlohmann: {:.2f}x   project / simdjson: {:.2f}x\n", ours / lohmann, ours / simd);
    bench_writing();
    return 0;
}
