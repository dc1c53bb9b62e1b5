// A late reply of nymead among the cloud's commands in flight, along the path an answer takes in the daemon:
// the inbound handler records the command's route, the nymea client carries out the command and dispatches
// what nobody waits for, and the publisher looks each answer's route up. In-process, against the nymead
// test peer.

#include "client_harness.hpp"
#include "connector/inbound.hpp"
#include "connector/outgoing.hpp"
#include "log_capture.hpp"
#include "things/request_exchange.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <random>

namespace vandrel::daemon {
namespace late_reply_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using vandrel::testing::Reply;

constexpr const char* kGateway = "3c1d2a56-7b0e-4f5a-9d31-8f2b6c4e9a10";
constexpr const char* kRequest = "11111111-2222-4333-8444-555555555555";
constexpr const char* kThing = "83db3b42-4451-5c5a-a0b3-d4022668ab1d";

// The wire id of the daemon's own request is a small number of the client's counter, and so is a cloud
// command's id: a refresh request that timed out shares its number with a command in flight whose route
// kept the cloud's id. Its late reply must not be published as that command's answer, nor cost the command
// its route.
TEST(LateReply, ARefreshRequestsLateReplyNeverTakesTheRouteOfACommandWithItsNumber) {
    vandrel::testing::LogCapture logs;
    vandrel::testing::NymeadPeer peer;
    peer.start();
    nymea::test::answer_cloud_configuration(peer);
    nymea::ClientOptions options;
    options.reply_timeout = 1s;
    nymea::test::ClientRun client(peer.port(), options);
    ASSERT_TRUE(client.next_config());

    const json state{{"stateTypeId", "4fcfb368-8e5a-53af-bb22-823d02cd3a6f"}, {"value", 987654}};
    peer.on("Integrations.GetStateValues", {Reply::success(json{{"values", json::array({state})}}).hold()});
    auto values = client.run(
        nymea::request_params(*client.requests, "Integrations.GetStateValues", json{{"thingId", kThing}}));
    ASSERT_FALSE(values) << "nymead keeps the values back past the reply time-out";
    const auto wire_id = peer.wait_for_method("Integrations.GetStateValues")->id().value();

    mqtt::ResponseMap routes(60s);
    mqtt::DedupSet dedup(60s);
    std::mt19937 rng(7);
    mqtt::IncomingPublish publish;
    publish.topic = fmt::format("skarnold/{}/command/{}", kGateway, kRequest);
    publish.payload = fmt::format(R"({{"Nymea":{{"id":{},"method":"Test.Cloud"}}}})", wire_id);
    publish.qos = 1;
    auto command = mqtt::accept_publish(std::move(publish), routes, dedup, rng);
    ASSERT_TRUE(command);
    ASSERT_EQ(command->id, common::NymeaId{static_cast<std::uint32_t>(wire_id)});
    peer.on("Test.Cloud", {Reply::success(json{{"answer", "from nymead"}}).delayed(300ms)});
    client.submit(nymea::Skarnold{command->id, std::move(command->command)});
    ASSERT_TRUE(peer.wait_for_method("Test.Cloud"));
    // The late values come while the command waits for its own answer.
    peer.release_held();

    // What the client forwards, as the publisher publishes it, up to the command's answer.
    const auto topics = mqtt::make_mqtt_topics(kGateway);
    const auto is_answer = [](const mqtt::PublishRequest& p) {
        return p.payload.find("from nymead") != std::string::npos;
    };
    std::vector<mqtt::PublishRequest> published;
    while (published.empty() || !is_answer(published.back())) {
        auto message = client.next_forwarded();
        ASSERT_TRUE(message) << "the command was never answered";
        if (auto request = mqtt::prepare_publish(std::move(*message), topics, routes)) {
            published.push_back(std::move(*request));
        }
    }
    while (auto message = client.forwarded->try_receive()) {
        if (auto request = mqtt::prepare_publish(std::move(*message), topics, routes)) {
            published.push_back(std::move(*request));
        }
    }

    const auto route = fmt::format("device/{}/response/{}", kGateway, kRequest);
    std::size_t on_route = 0;
    for (const auto& p : published) {
        EXPECT_EQ(p.payload.find("987654"), std::string::npos) << "the late values went out on " << p.topic;
        if (p.topic == route) {
            ++on_route;
            EXPECT_TRUE(is_answer(p)) << p.payload;
        }
    }
    EXPECT_EQ(on_route, 1u);
    EXPECT_TRUE(logs->has(
        log::Level::Warn,
        fmt::format("Discarding late response w/ id {} to a request of the daemon's own that timed out",
                    wire_id)));
}

}  // namespace
}  // namespace late_reply_test
}  // namespace vandrel::daemon
