/*
 * Runs the MQTT supervisor, the connection status reporter and the command forwarder as coroutines
 * in a pool, and checks what they log through the captured log sink and what they put on their
 * channels. The supervisor is fed cloud configurations and outbound messages through the senders
 * that start_supervisor returns, and its stacks point at a broker that never answers, so they keep
 * retrying. FakeNymea, served by serve, stands in for nymea on the request channel and answers
 * each status report as the test sets it. The coroutines run concurrently, so tests wait with
 * eventually until a log count or a recorded report shows up before they check anything else.
 */
#include "mqtt_supervisor.hpp"
#include "async/timer.hpp"
#include "eventually.hpp"
#include "log_capture.hpp"
#include "mqtt_status_reporter.hpp"
#include "run_in_pool.hpp"
#include "scoped_variable.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstdlib>

namespace vandrel::daemon {
namespace mqtt_supervisor_test {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using testing::eventually;
using testing::run_in_pool;

using Requests =
    std::pair<async::Sender<nymea::NymeaConnectorRequest>, async::Receiver<nymea::NymeaConnectorRequest>>;

// A broker address where nothing listens: the stack keeps trying to connect, which is all these tests need.
mqtt::MqttConfig unreachable_broker() {
    // Port 9 on loopback with TLS off, so a stack can start without certificates and never
    // completes a connection.
    return mqtt::MqttConfig{"127.0.0.1", 9,    "3c1d2a56-7b0e-4f5a-9d31-8f2b6c4e9a10", "c", "u", "p", 30,
                            5,           false};
}

// Short reconnect delays keep the retries frequent. The hour-long heartbeat means no heartbeat
// fires during a supervisor test, and a 100ms reply timeout keeps an unanswered status report from
// holding a test up.
mqtt::MqttStackOptions fast_options() {
    mqtt::MqttStackOptions options;
    options.reconnect_first_delay = 20ms;
    options.reconnect_max_delay = 50ms;
    options.status_heartbeat = 1h;
    options.status_reply_timeout = 100ms;
    return options;
}

// count and field read the captured log; field returns the named field of the record carrying that
// message, or nothing.
class Supervisor : public vandrel::testing::LogCaptureTest {
  public:
    std::size_t count(std::string_view message) const { return sink->count(message); }
    std::optional<std::string> field(std::string_view message, std::string_view name) const {
        return sink->field(message, name);
    }
};

// The test's ends of a supervisor started in the background.
struct SupervisorEnds {
    // Cloud configurations as nymea would send them.
    async::UnboundedSender<nymea::CloudConfiguration> configs;
    // Messages for the cloud, which the supervisor drops while the cloud is disabled.
    async::UnboundedSender<common::OutboundMessage> forward;
    // Cancelling it shuts the supervisor down.
    async::CancellationToken token;
};

// Spawns the supervisor detached on the caller's executor and hands back the ends the test drives.
// The preferences are passed by value, yet the override test reads its own copy afterwards and
// expects it to show what the supervisor decided.
awaitable<SupervisorEnds> start_supervisor(CloudPreferencesManager preferences) {
    auto [config_tx, config_rx] = async::unbounded_channel<nymea::CloudConfiguration>();
    auto [forward_tx, forward_rx] = async::unbounded_channel<common::OutboundMessage>();
    auto requests = async::channel<nymea::NymeaConnectorRequest>(64);
    async::CancellationToken token;
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(
        executor,
        run_mqtt_supervisor(unreachable_broker(), std::move(config_rx), std::move(preferences),
                            requests.first, std::move(forward_rx), token, fast_options()),
        boost::asio::detached);
    co_return SupervisorEnds{std::move(config_tx), std::move(forward_tx), token};
}

TEST_F(Supervisor, StartsAndStopsTheStackAsTheCloudPreferencesSay) {
    run_in_pool([this]() -> awaitable<void> {
        CloudPreferencesManager preferences;
        SupervisorEnds ends = co_await start_supervisor(preferences);
        auto& [config_tx, forward_tx, token] = ends;
        auto* self = this;
        (void)config_tx.send({true, true, false});
        // Cloud and monitoring both start out false, so this first configuration logs both
        // transitions and starts exactly one stack.
        co_await eventually([self] { return self->count("MQTT connector started successfully") == 1; },
                            "start");
        EXPECT_EQ(count("cloud_enabled changed false\u2192true: starting MQTT"), 1u);
        EXPECT_EQ(
            count("energy_monitoring_enabled changed false\u2192true: triggering immediate telemetry fetch"),
            1u);

        (void)config_tx.send({true, true, false});
        // The same configuration again changes nothing and must not start a second stack.
        co_await eventually(
            [self] { return self->count("Cloud configuration updated (no MQTT lifecycle change)") == 1; },
            "no change");
        EXPECT_EQ(field("Cloud configuration updated (no MQTT lifecycle change)", "cloud_enabled"), "true");
        EXPECT_EQ(count("MQTT connector started successfully"), 1u);

        (void)config_tx.send({false, true, false});
        // Turning the cloud off cancels the one running stack.
        co_await eventually([self] { return self->count("Cancelling active MQTT stack") == 1; }, "stop");
        EXPECT_EQ(count("cloud_enabled changed true\u2192false: stopping MQTT"), 1u);
        // The stopped stack's reporter says goodbye to nymea.
        co_await eventually([self] { return self->count("MQTT status reporter stopped") == 1; },
                            "reporter end");

        (void)forward_tx.send(common::OutboundMessage{common::Metric{}});
        // With the cloud off, an outbound message is dropped rather than queued.
        co_await eventually(
            [self] { return self->count("Cloud is disabled; dropping outbound MQTT message") == 1; }, "drop");
        // Cancelling the token ends the supervisor. With no stack running, there is nothing left
        // to cancel.
        token.cancel();
        co_await eventually(
            [self] { return self->count("App cancellation received; MQTT supervisor shutting down") == 1; },
            "end");
        // No stack ran any more, so nothing was cancelled again.
        EXPECT_EQ(count("Cancelling active MQTT stack"), 1u);
    }());
}

using vandrel::testing::ScopedVariable;

// Without readable trust anchors no stack starts; the ERROR line gives the reason in the stack's own words.
TEST_F(Supervisor, UnreadableTrustAnchorsLeaveTheLinkDownAndSayWhy) {
    // The file is missing and the certificate directory variable is set to nullptr, so the stack
    // can find no trust anchors from either variable.
    const std::string missing = "/nonexistent/vandrel-test-bundle.pem";
    ScopedVariable file("SSL_CERT_FILE", missing.c_str());
    ScopedVariable dir("SSL_CERT_DIR", nullptr);
    auto config = unreachable_broker();
    config.use_tls = true;
    MqttStackSlots slots;
    auto requests = async::channel<nymea::NymeaConnectorRequest>(1);
    // The io_context is never run, so the outcome must already show when start_mqtt_connector
    // returns.
    boost::asio::io_context io;
    start_mqtt_connector(config, slots, requests.first, async::CancellationToken(), fast_options(),
                         io.get_executor());
    // Both slots stay empty: no stack token and no publisher for the supervisor to use.
    EXPECT_FALSE(slots.mqtt_stack_token);
    EXPECT_FALSE(slots.mqtt_publisher);
    EXPECT_EQ(count("could not load platform certs: cannot read " + missing), 1u);
    EXPECT_EQ(count("MQTT connector started successfully"), 0u);
}

TEST_F(Supervisor, AnOverrideKeepsTheLinkDownWhateverNymeaSays) {
    run_in_pool([this]() -> awaitable<void> {
        CloudPreferencesManager preferences;
        // Locked before the supervisor starts, so every configuration from nymea is ignored from
        // the first one on.
        preferences.lock_cloud_preferences_override();
        SupervisorEnds ends = co_await start_supervisor(preferences);
        auto& [config_tx, forward_tx, token] = ends;
        auto* self = this;
        (void)config_tx.send({false, true, false});
        (void)config_tx.send({true, true, true});
        co_await eventually(
            [self] {
                return self->count("Cloud configuration updated (overridden: Nymea value ignored)") == 1;
            },
            "override");
        // The ignored value was cloud on, yet the kept value stays off and no stack starts.
        EXPECT_EQ(field("Cloud configuration updated (overridden: Nymea value ignored)", "incoming"), "true");
        EXPECT_EQ(field("Cloud configuration updated (overridden: Nymea value ignored)", "cloud_enabled"),
                  "false");
        EXPECT_EQ(count("MQTT connector started successfully"), 0u);
        EXPECT_FALSE(co_await preferences.is_cloud_enabled());
        // The forward channel's end stops the supervisor.
        { auto gone = std::move(forward_tx); }
        // Dropping the forward sender ends the supervisor even though its token was never
        // cancelled.
        co_await eventually(
            [self] { return self->count("Forward channel closed; MQTT supervisor exiting.") == 1; }, "end");
    }());
}

// Answers each status report the way the test asks, and records what was reported.
struct FakeNymea {
    // Success and Error reply at once. Never keeps the reply sender in unanswered, so the reporter
    // waits until its timeout. Drops lets the sender be destroyed unanswered.
    enum class Answer { Success, Error, Never, Drops };
    // Atomic because tests change it while serve reads it on another thread of the pool.
    std::atomic<Answer> answer{Answer::Success};
    // Guards reported and unanswered, which serve writes and the test reads.
    std::mutex mutex;
    std::vector<bool> reported;
    std::vector<async::oneshot::Sender<nymea::NymeaReply>> unanswered;

    // Returns a copy taken under the lock, so the test can inspect it while serve goes on
    // appending.
    std::vector<bool> seen() {
        std::lock_guard lock(mutex);
        return reported;
    }
};

// Runs until receive yields nothing, that is, until every sender of the request channel is gone.
awaitable<void> serve(async::Receiver<nymea::NymeaConnectorRequest> requests, FakeNymea* nymea) {
    for (;;) {
        auto request = co_await requests.receive();
        if (!request) {
            co_return;
        }
        auto& periodic = std::get<nymea::PeriodicData>(*request);
        std::lock_guard lock(nymea->mutex);
        // The connected flag is recorded before the answer is chosen, so seen counts every report
        // whatever the reply.
        nymea->reported.push_back(periodic.request.params->at("connected").get<bool>());
        common::NymeaResponse reply;
        switch (nymea->answer.load()) {
            case FakeNymea::Answer::Success:
                reply.status = common::NymeaResponseStatus::Success;
                (void)periodic.reply.send(std::move(reply));
                break;
            case FakeNymea::Answer::Error:
                reply.status = common::NymeaResponseStatus::Error;
                reply.error = "boom";
                (void)periodic.reply.send(std::move(reply));
                break;
            case FakeNymea::Answer::Never:
                nymea->unanswered.push_back(std::move(periodic.reply));
                break;
            case FakeNymea::Answer::Drops:
                // As the nymea client does with a request that failed on its side.
                break;
        }
    }
}

class StatusReporter : public Supervisor {};

TEST_F(StatusReporter, ReportsTheStartEveryChangeHeartbeatsAndAFinalFalse) {
    run_in_pool([this]() -> awaitable<void> {
        FakeNymea nymea;
        auto [requests_tx, requests_rx] = async::channel<nymea::NymeaConnectorRequest>(64);
        auto [status_tx, status_rx] = async::watch(false);
        async::CancellationToken token;
        auto executor = co_await boost::asio::this_coro::executor;
        boost::asio::co_spawn(executor, serve(std::move(requests_rx), &nymea), boost::asio::detached);
        boost::asio::co_spawn(executor,
                              run_mqtt_status_reporter(std::move(status_rx), requests_tx, token, {50ms, 1s}),
                              boost::asio::detached);
        auto* n = &nymea;
        auto* self = this;
        co_await eventually([n] { return n->seen().size() == 1; }, "initial");
        // Waits longer than the 50ms given to the reporter; while the status is false, only the
        // initial report may have arrived.
        co_await async::sleep_for(async::CancellationToken(), 150ms);
        // No heartbeat while disconnected.
        EXPECT_EQ(nymea.seen(), std::vector<bool>{false});
        status_tx.send(true);
        // Four reports: the initial false, the change to true, and at least two heartbeats.
        co_await eventually([n] { return n->seen().size() >= 4; }, "heartbeats");
        EXPECT_EQ(count("MQTT connection status changed"), 1u);
        EXPECT_GE(count("Sending MQTT connection status heartbeat (connected=true)"), 2u);
        token.cancel();
        co_await eventually([self] { return self->count("MQTT status reporter stopped") == 1; }, "stopped");
        auto seen = nymea.seen();
        // Cancelling sends a final false, so exactly two falses are recorded: the first report and
        // the last.
        EXPECT_FALSE(seen.back());
        EXPECT_EQ(std::count(seen.begin(), seen.end(), false), 2);
    }());
}

// Each failure (an error reply, no reply, a dropped reply sender, a closed channel) ends the call
// with only a log line.
TEST_F(StatusReporter, FailuresAreOnlyLogged) {
    run_in_pool([this]() -> awaitable<void> {
        FakeNymea nymea;
        nymea.answer = FakeNymea::Answer::Error;
        auto [requests_tx, requests_rx] = async::channel<nymea::NymeaConnectorRequest>(64);
        auto executor = co_await boost::asio::this_coro::executor;
        boost::asio::co_spawn(executor, serve(std::move(requests_rx), &nymea), boost::asio::detached);
        co_await send_mqtt_connection_status(requests_tx, true, 1s);
        EXPECT_TRUE(
            sink->contains("SetMqttConnectionStatus(connected=true) failed on nymea side: Some(\"boom\")"));
        nymea.answer = FakeNymea::Answer::Never;
        // Never keeps the reply open, so the 50ms timeout decides.
        co_await send_mqtt_connection_status(requests_tx, false, 50ms);
        EXPECT_TRUE(
            sink->contains("Timed out waiting for SetMqttConnectionStatus(connected=false) ack from nymea"));
        nymea.answer = FakeNymea::Answer::Drops;
        co_await send_mqtt_connection_status(requests_tx, true, 1s);
        EXPECT_TRUE(sink->contains(
            "Oneshot for SetMqttConnectionStatus(connected=true) was dropped: Err(RecvError(()))"));

        // Dropping the receiving end closes the channel before anything is sent.
        auto closed = async::channel<nymea::NymeaConnectorRequest>(1);
        { auto gone = std::move(closed.second); }
        co_await send_mqtt_connection_status(closed.first, true, 50ms);
        EXPECT_TRUE(sink->contains(
            "Failed to send SetMqttConnectionStatus to nymea (connected=true): channel closed"));

        // The watch's writer gone: the reporter ends without a final report.
        auto [status_tx, status_rx] = async::watch(false);
        nymea.answer = FakeNymea::Answer::Success;
        const auto before = nymea.seen().size();
        { auto gone = std::move(status_tx); }
        // The watch's writer is already gone, yet the reporter still sends its initial report
        // before it exits.
        co_await run_mqtt_status_reporter(std::move(status_rx), requests_tx, async::CancellationToken(),
                                          {1h, 1s});
        EXPECT_TRUE(sink->contains("MQTT status watch channel closed; reporter exiting"));
        // Exactly one more report, the initial one; there is no final false.
        EXPECT_EQ(nymea.seen().size(), before + 1);
    }());
}

// One command reaches nymea. After the request receiver is gone, each further command fails with a
// logged error, and the forwarder keeps running until it is cancelled.
TEST_F(Supervisor, TheForwarderHandsEachCommandToNymeaAndSurvivesItsEnd) {
    run_in_pool([this]() -> awaitable<void> {
        auto [commands_tx, commands_rx] = async::unbounded_channel<common::SkarnoldCommand>();
        auto [requests_tx, requests_rx] = async::channel<nymea::NymeaConnectorRequest>(64);
        async::CancellationToken token;
        auto executor = co_await boost::asio::this_coro::executor;
        boost::asio::co_spawn(executor, run_command_forwarder(std::move(commands_rx), token, requests_tx),
                              boost::asio::detached);
        auto command = common::parse_cloud_command(R"({"Nymea":{"id":9,"method":"x"}})");
        (void)commands_tx.send(common::SkarnoldCommand{common::NymeaId{9}, *command});
        auto request = co_await requests_rx.receive();
        // The request keeps the id that the command carried.
        EXPECT_EQ(std::get<nymea::Skarnold>(*request).id, common::NymeaId{9});
        EXPECT_TRUE(
            sink->contains("Received SkarNold command from MQTT: SkarnoldCommand { id: NymeaId(9), command: "
                           "Nymea(NymeaRequest { id: "
                           "NymeaId(9), method: \"x\", params: None }) }"));
        { auto gone = std::move(requests_rx); }
        (void)requests_tx;
        (void)commands_tx.send(common::SkarnoldCommand{common::NymeaId{10}, *command});
        (void)commands_tx.send(common::SkarnoldCommand{common::NymeaId{11}, *command});
        auto* self = this;
        // Two failures for the two commands sent after the receiver went away: the forwarder
        // survived the first.
        co_await eventually(
            [self] { return self->count("Failed to send Nymea command: channel closed") == 2; },
            "send failures");
        token.cancel();
        co_await eventually(
            [self] {
                return self->count("SkarNold command forwarder stopping (cancellation received)") == 1;
            },
            "end");
    }());
}

}  // namespace
}  // namespace mqtt_supervisor_test
}  // namespace vandrel::daemon
