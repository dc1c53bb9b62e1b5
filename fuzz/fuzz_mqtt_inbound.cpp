// Command publishes as the broker may deliver them: any topic bytes, any payload, any response topic and
// correlation data. Nothing may crash, and an accepted command always has its route.

#include "connector/inbound.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vandrel;
    // Every look at the clock moves it on a second, so the purges below keep both maps small.
    static std::int64_t ticks = 0;
    static const mqtt::NowFn clock = [] { return mqtt::Clock::time_point(std::chrono::seconds(++ticks)); };
    static mqtt::ResponseMap routes(std::chrono::seconds(60), clock);
    static mqtt::DedupSet dedup(std::chrono::seconds(60), clock);
    static std::mt19937 rng(1);

    FuzzedDataProvider input(data, size);
    mqtt::IncomingPublish publish;
    if (input.ConsumeBool()) {
        // Mostly well-formed topics, so the payload reader is reached.
        publish.topic =
            "skarnold/3c1d2a56-7b0e-4f5a-9d31-8f2b6c4e9a10/command/" + input.ConsumeRandomLengthString(48);
    } else {
        publish.topic = input.ConsumeRandomLengthString(128);
    }
    publish.qos = input.ConsumeIntegralInRange(0, 2);
    if (input.ConsumeBool()) {
        mqtt::PublishProperties properties;
        if (input.ConsumeBool()) {
            properties.response_topic = input.ConsumeRandomLengthString(128);
        }
        if (input.ConsumeBool()) {
            properties.correlation_data = input.ConsumeRandomLengthString(300);
        }
        publish.properties = std::move(properties);
    }
    publish.payload = input.ConsumeRemainingBytesAsString();

    auto accepted = mqtt::accept_publish(std::move(publish), routes, dedup, rng);
    if (accepted) {
        auto route = routes.remove(accepted->id);
        if (!route || route->topic.rfind("device/", 0) != 0 ||
            (route->correlation_data && route->correlation_data->size() > mqtt::kMaxCorrelationData)) {
            std::abort();
        }
    }
    routes.purge_expired();
    dedup.purge_stale();
    return 0;
}
