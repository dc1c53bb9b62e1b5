// Reading throughput of nymead's traffic: the project's reader (envelopes read straight
// from the text, params kept as a value tree), nlohmann::json::parse and simdjson's DOM
// parser, on the same generated stream of replies and notifications (about 1 MB).
#include "json/codec.hpp"
#include "model/nymea_response.hpp"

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

std::string state_value(std::mt19937& rng) {
    switch (rng() % 4) {
        case 0:
            return fmt::format("{}", static_cast<double>(rng() % 100000) / 100.0);
        case 1:
            return (rng() % 2) ? "true" : "false";
        case 2:
            return fmt::format("{}", rng() % 5000);
        default:
            return "\"ChargingStateIdle\"";
    }
}

std::string notification(std::mt19937& rng, unsigned id) {
    return fmt::format(
        R"({{"id":{},"notification":"Integrations.StateChanged","params":{{"thingId":"{}","stateTypeId":"{}","value":{},"minValue":null,"maxValue":null,"possibleValues":[]}}}})",
        id, uuid(rng), uuid(rng), state_value(rng));
}

std::string reply(std::mt19937& rng, unsigned id) {
    std::string things;
    int count = 3 + static_cast<int>(rng() % 5);
    for (int t = 0; t < count; ++t) {
        std::string states;
        for (int s = 0; s < 8; ++s) {
            states += fmt::format(R"({}{{"stateTypeId":"{}","value":{},"filter":"none"}})", s ? "," : "",
                                  uuid(rng), state_value(rng));
        }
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
    for (int round = 0; round < 15; ++round) {
        auto start = std::chrono::steady_clock::now();
        for (const auto& m : traffic.messages)
            sink += read(m);
        std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        best = std::max(best, static_cast<double>(traffic.bytes) / 1e6 / elapsed.count());
    }
    if (sink == 0)
        std::puts("");
    return best;
}

}  // namespace

int main() {
    Traffic traffic = generate(1'000'000);
    std::vector<simdjson::padded_string> padded;
    for (const auto& m : traffic.messages)
        padded.emplace_back(m);

    double ours = measure(traffic, [](const std::string& m) {
        auto r = vandrel::json::from_text<vandrel::common::NymeaResponse>(m);
        if (!r)
            throw std::runtime_error(r.error().to_string());
        return r->params ? r->params->size() : std::size_t{1};
    });
    double lohmann = measure(traffic, [](const std::string& m) { return nlohmann::json::parse(m).size(); });
    simdjson::dom::parser parser;
    std::size_t index = 0;
    double simd = measure(traffic, [&](const std::string&) {
        auto doc = parser.parse(padded[index++ % padded.size()]);
        return doc.error() ? std::size_t{0} : std::size_t{1};
    });

    fmt::print("messages: {}, bytes: {}\n", traffic.messages.size(), traffic.bytes);
    fmt::print("project reader (envelopes):  {:8.1f} MB/s\n", ours);
    fmt::print("nlohmann::json::parse:       {:8.1f} MB/s\n", lohmann);
    fmt::print("simdjson DOM:                {:8.1f} MB/s\n", simd);
    fmt::print("project / nlohmann: {:.2f}x   project / simdjson: {:.2f}x\n", ours / lohmann, ours / simd);
    return 0;
}
