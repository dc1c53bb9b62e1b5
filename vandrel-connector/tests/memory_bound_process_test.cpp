// The daemon binary, enrolled, against every party that can make it hold memory: a local user on the system
// bus that its policy lets call (the policy the package installs, under a gateway's strict defaults), the
// broker behind a relay that can stall or swallow acknowledgements, and nymead sending whatever bytes it
// likes. Each hostile action must leave the daemon's peak resident size within a fixed budget of what it was
// before, and the daemon answering a cloud command afterwards.

#include "child_process.hpp"
#include "client/options.hpp"
#include "cloud_client.hpp"
#include "daemon_process.hpp"
#include "mosquitto_broker.hpp"
#include "mqtt_relay.hpp"
#include "nymead_peer.hpp"
#include "private_bus.hpp"
#include "sample_installation.hpp"
#include "system_group.hpp"
#include "temp_directory.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's shadow memory and its quarantine of freed blocks make the resident size say nothing of
// what the daemon holds; the daemon must still survive and answer.
#define VANDREL_PEAK_RSS_MEANINGFUL 0
#else
#define VANDREL_PEAK_RSS_MEANINGFUL 1
#endif

namespace vandrel::daemon {
namespace memory_bound_process_test {
namespace {

using namespace std::chrono_literals;
using testing::DaemonProcess;
using vandrel::testing::CloudClient;

constexpr std::size_t kMiB = 1024 * 1024;
constexpr const char* kGateway = "5e0c7a12-9b3d-4f61-8a2e-0d4c6b8f1e37";
// Fills the broker's side with lots to send: more than the kernel's socket buffers and the outbound budget
// together, in notifications that nymead may send and the daemon forwards as cloud events.
constexpr std::size_t kFloodNotifications = 400;
constexpr std::size_t kFloodNotificationBytes = 128 * 1024;

// A line of /proc/PID/status ("VmHWM:   7680 kB"), in bytes.
std::size_t status_bytes(pid_t pid, const std::string& field) {
    std::ifstream status(fmt::format("/proc/{}/status", pid));
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(field + ":")) {
            return std::stoul(line.substr(field.size() + 1)) * 1024;
        }
    }
    ADD_FAILURE() << field << " missing for " << pid;
    return 0;
}

// Sets the peak resident size of the process to its present one.
void reset_peak(pid_t pid) {
    std::ofstream(fmt::format("/proc/{}/clear_refs", pid)) << "5";
}

class MemoryBound;

struct HostileAction {
    const char* name;
    // What the action may add to the daemon's peak resident size; each row says why.
    std::size_t budget;
    // Does the harm, waits until the daemon has taken all of it, and takes the harm away again.
    std::function<void(MemoryBound&)> act;
};

void PrintTo(const HostileAction& action, std::ostream* out) {
    *out << action.name;
}

class MemoryBound : public ::testing::TestWithParam<HostileAction> {
  public:
    void SetUp() override {
        broker.start();
        relay = std::make_unique<vandrel::testing::MqttRelay>(broker.port());
        auto loaded = vandrel::testing::SampleInstallation::load(NYMEAD_PEER_SAMPLE);
        ASSERT_TRUE(loaded) << loaded.error().to_string();
        vandrel::testing::serve_sample(nymead, *loaded);
        nymead.start();
        cloud = std::make_unique<CloudClient>(broker.port(), "cloud", cloud_password);
        ASSERT_TRUE(cloud->connect());
        ASSERT_TRUE(cloud->subscribe(fmt::format("device/{}/response/#", kGateway)));

        const auto settings = dir.write(
            "Settings.toml",
            fmt::format("NYMEA_ADDR = \"127.0.0.1:{}\"\nPOLL_INTERVAL = 900\nSERIAL_NUMBER = \"SN-MEM\"\n"
                        "GATEWAY_ID = \"{}\"\nMQTT_URL = \"mqtt://127.0.0.1\"\nMQTT_PORT = {}\n"
                        "MQTT_USERNAME = \"device-user\"\nMQTT_PASSWORD = \"{}\"\n",
                        nymead.port(), kGateway, relay->port(), device_password));
        // Each message the outgoing publisher takes is counted by its debug record, which names no payload.
        daemon = std::make_unique<DaemonProcess>(
            std::vector<std::string>{"--config-path", settings.string()},
            std::vector<std::string>{"DBUS_SYSTEM_BUS_ADDRESS=" + bus.address(),
                                     "VANDRELCONNECTOR_LOG=info,mqtt_connector::connector::outgoing=debug"});
        ASSERT_TRUE(daemon->wait_for_output("DBus service started successfully")) << daemon->output();
        ASSERT_TRUE(daemon->wait_for_output("Subscribed to topic")) << daemon->output();
        ASSERT_TRUE(daemon->wait_for_output("Fetched ")) << daemon->output();
        ASSERT_TRUE(answers_command()) << daemon->output();
    }

    // A cloud command through the broker and nymead, answered on its response topic.
    bool answers_command() {
        const auto request = fmt::format("22222222-0000-4000-8000-{:012}", ++commands);
        const auto response = fmt::format("device/{}/response/{}", kGateway, request);
        if (!cloud->publish(fmt::format("skarnold/{}/command/{}", kGateway, request),
                            R"({"Nymea":{"id":7,"method":"Energy.GetRootMeter"}})")) {
            return false;
        }
        return until([&] {
            for (const auto& message : cloud->messages()) {
                if (message.topic == response) {
                    return true;
                }
            }
            return false;
        });
    }

    // Waits, reading the daemon's output meanwhile so that it never stalls on a full pipe.
    bool until(const std::function<bool()>& done, std::chrono::milliseconds patience = 30s) {
        return vandrel::testing::wait_until(
            [&] {
                daemon->drain();
                return done();
            },
            patience);
    }

    std::size_t published() const { return daemon->count("Publishing mqtt message"); }

    // nymead sends notifications the daemon passes on as cloud events, far more than the broker side may
    // hold; returns once the outgoing publisher has taken every one.
    void flood_events() {
        const auto before = published();
        const std::string filler(kFloodNotificationBytes, 'n');
        for (std::size_t i = 0; i < kFloodNotifications; ++i) {
            nymead.notify("Rules.RuleAdded", {{"rule", {{"name", filler}}}});
            daemon->drain();
        }
        ASSERT_TRUE(until([&] { return published() >= before + kFloodNotifications; })) << published();
    }

    // Waits until the daemon's link through the relay is up again after the relay dropped it.
    void reconnected(std::size_t subscriptions_before) {
        ASSERT_TRUE(until([&] { return daemon->count("Subscribed to topic") > subscriptions_before; }));
    }

    const std::string device_password = fmt::format("device-secret-{}", ::getpid());
    const std::string cloud_password = fmt::format("cloud-secret-{}", ::getpid());
    // Before the bus: the bus resolves the policy's group when it reads the policy.
    const std::optional<gid_t> claiming_group =
        vandrel::testing::system_group("vandrel-connector", VANDREL_CLAIMING_SYSUSERS);
    vandrel::testing::PrivateBus bus{{VANDREL_CLAIMING_POLICY}};
    vandrel::testing::MosquittoBroker broker{
        vandrel::testing::BrokerOptions{{{"device-user", device_password}, {"cloud", cloud_password}}}};
    std::unique_ptr<vandrel::testing::MqttRelay> relay;
    vandrel::testing::NymeadPeer nymead;
    std::unique_ptr<CloudClient> cloud;
    testing::TempDir dir;
    std::unique_ptr<DaemonProcess> daemon;
    std::size_t commands = 0;
};

// `callers` programs at once, each making `calls` calls of UpdateChallenge as a user that the policy lets
// call without being root (`nobody` in the daemon's group), each call with a challenge of `size` bytes. Every
// call must reach the daemon and be answered.
void challenges_as_an_allowed_user(MemoryBound& t, std::size_t size, std::size_t callers, std::size_t calls) {
    if (!t.claiming_group) {
        GTEST_SKIP() << "the system has no group vandrel-connector, and systemd-sysusers (as root) could not "
                        "create it";
    }
    std::vector<std::unique_ptr<vandrel::testing::ChildProcess>> programs;
    for (std::size_t i = 0; i < callers; ++i) {
        vandrel::testing::ProcessOptions options(
            {"setpriv", "--reuid=nobody", "--regid=nogroup", fmt::format("--groups={}", *t.claiming_group),
             CHALLENGE_CALLER, std::to_string(size), std::to_string(calls)},
            {{"DBUS_SYSTEM_BUS_ADDRESS", t.bus.address()}});
        programs.push_back(std::make_unique<vandrel::testing::ChildProcess>(options));
    }
    std::vector<std::string> outcomes(callers);
    ASSERT_TRUE(t.until(
        [&] {
            bool all = true;
            for (std::size_t i = 0; i < callers; ++i) {
                outcomes[i] += programs[i]->read_some(callers > 1 ? 5ms : 50ms);
                all = all && std::count(outcomes[i].begin(), outcomes[i].end(), '\n') ==
                                 static_cast<std::ptrdiff_t>(calls);
            }
            return all;
        },
        90s))
        << ::testing::PrintToString(outcomes);
    for (std::size_t i = 0; i < callers; ++i) {
        EXPECT_EQ(programs[i]->wait(), 0) << outcomes[i];
        // Every call reached the daemon, which answered it: the policy lets the group's members call.
        for (const char* refused : {"AccessDenied", "ServiceUnknown", "NoReply"}) {
            EXPECT_EQ(outcomes[i].find(refused), std::string::npos) << outcomes[i];
        }
    }
}

// Every place for callers' connections held at once, each with all its calls waiting: more connections than
// there are places (512, four calls each), from three users in the daemon's group, all written while the
// daemon is stopped, so that it reads them all before the bus's first answer about a user. Root is answered
// once the bus has told.
void connections_full_of_waiting_calls(MemoryBound& t) {
    if (!t.claiming_group) {
        GTEST_SKIP() << "the system has no group vandrel-connector, and systemd-sysusers (as root) could not "
                        "create it";
    }
    const pid_t pid = t.daemon->pid();
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    for (const char* user : {"nobody", "daemon", "bin"}) {
        vandrel::testing::ProcessOptions options(
            {"setpriv", fmt::format("--reuid={}", user), "--regid=nogroup",
             fmt::format("--groups={}", *t.claiming_group), CHALLENGE_CALLER, "--write", "200", "5", "0"},
            {{"DBUS_SYSTEM_BUS_ADDRESS", t.bus.address()}});
        const auto written = vandrel::testing::run_process(options);
        EXPECT_EQ(written.status, 0) << written.output;
        EXPECT_EQ(written.output, "wrote 1000 calls in 1 rounds\n");
    }
    ASSERT_EQ(::kill(pid, SIGCONT), 0);
    ASSERT_TRUE(t.until([&] { return t.daemon->count("no place is left to wait") > 0; }))
        << t.daemon->output();
    // Refused at once while every place is held by a question; answered once one is not.
    bool answered = false;
    int attempt = 0;
    for (; attempt < 10 && !answered; ++attempt) {
        const auto call = vandrel::testing::run_process(vandrel::testing::ProcessOptions(
            {"busctl", "--address=" + t.bus.address(), "call", "org.pardovella.Claiming",
             "/org/pardovella/Claiming", "org.pardovella.Claiming1", "UpdateChallenge", "s",
             "root-after-all"}));
        answered = call.status == 0;
        if (!answered) {
            EXPECT_NE(call.output.find("Too many code challenges at once"), std::string::npos) << call.output;
            std::this_thread::sleep_for(200ms);
        }
        t.daemon->drain();
    }
    EXPECT_TRUE(answered);
    std::printf("[ message  ] root answered at call %d\n", attempt);
}

void stalled_broker(MemoryBound& t) {
    t.relay->stall(true);
    t.flood_events();
    t.relay->stall(false);
}

void broker_without_puback(MemoryBound& t) {
    t.relay->drop_pubacks(true);
    t.flood_events();
    EXPECT_GT(t.relay->pubacks_dropped(), 0U);
    // Messages in flight are sent again on the next connection, and acknowledged there.
    t.relay->drop_pubacks(false);
    const auto subscriptions = t.daemon->count("Subscribed to topic");
    t.relay->close_connections();
    t.reconnected(subscriptions);
}

// One line of nymead's, far beyond any message nymead sends.
void oversized_nymea_message(MemoryBound& t) {
    t.nymead.send_raw(fmt::format(R"({{"id":900001,"notification":"Rules.RuleAdded","params":{{"rule":)"
                                  R"({{"name":"{}"}}}}}})"
                                  "\n",
                                  std::string(24'000'000, 'x')));
}

// Empty arrays nested a hundred deep, side by side: a small line whose every two bytes make a node of the
// tree that reading it builds.
void deeply_nested_nymea_message(MemoryBound& t) {
    const std::string nest = std::string(100, '[') + std::string(100, ']');
    std::string rule = nest;
    while (rule.size() < kMiB) {
        rule += ',' + nest;
    }
    t.nymead.send_raw(R"({"id":900002,"notification":"Rules.RuleAdded","params":{"rule":[)" + rule + "]}}\n");
}

// A notification that the daemon forwards to the cloud as an event, its rule a list of `units` repeated in
// turn to just under the line bound; returns once the daemon has forwarded it or refused it as unreadable.
void nymea_message_at_the_bound(MemoryBound& t, const std::vector<std::string>& units) {
    ASSERT_FALSE(units.empty());
    const std::string head = R"({"id":900003,"notification":"Rules.RuleAdded","params":{"rule":[)";
    const std::string tail = "]}}";
    const std::size_t bound = nymea::ClientOptions{}.max_message_bytes;
    std::string message = head;
    for (std::size_t n = 0; message.size() + units[n % units.size()].size() + 1 + tail.size() <= bound; ++n) {
        if (n > 0) {
            message += ',';
        }
        message += units[n % units.size()];
    }
    message += tail;
    ASSERT_GT(message.size(), bound - 4096);
    // Forwarded means received by the cloud: until then the event holds the daemon's outbound budget.
    const std::string events = fmt::format("device/{}/event", kGateway);
    auto forwarded = std::make_shared<std::atomic<bool>>(false);
    t.cloud->on_message([events, forwarded](const vandrel::testing::ReceivedMessage& received) {
        if (received.topic == events && received.payload.find("Rules.RuleAdded") != std::string::npos) {
            *forwarded = true;
        }
    });
    ASSERT_TRUE(t.cloud->subscribe(events));
    const auto refused = t.daemon->count("value tree too large");
    t.nymead.send_raw(message + '\n');
    ASSERT_TRUE(t.until([&] { return *forwarded || t.daemon->count("value tree too large") > refused; }));
    // The cloud's copy of the message is of no further use.
    t.cloud->clear();
    std::printf("[ message  ] %zu bytes, %s\n", message.size(), *forwarded ? "forwarded" : "refused");
}

// The things of the sample installation, each written as nymead does.
std::vector<std::string> sample_things() {
    auto loaded = vandrel::testing::SampleInstallation::load(NYMEAD_PEER_SAMPLE);
    std::vector<std::string> things;
    EXPECT_TRUE(loaded) << loaded.error().to_string();
    if (loaded) {
        for (const auto& thing : (*loaded)->things()) {
            things.push_back(thing.dump());
        }
    }
    return things;
}

TEST_P(MemoryBound, PeakStaysWithinBudgetAndTheDaemonStillAnswers) {
    const auto& action = GetParam();
    const pid_t pid = daemon->pid();
    reset_peak(pid);
    const auto before = status_bytes(pid, "VmHWM");

    action.act(*this);
    ASSERT_FALSE(HasFatalFailure());
    if (IsSkipped()) {
        return;
    }
    EXPECT_TRUE(answers_command()) << daemon->output().substr(
        daemon->output().size() > 20000 ? daemon->output().size() - 20000 : 0);

    const auto growth = status_bytes(pid, "VmHWM") - before;
    std::printf("[ peak     ] %s: %.1f MiB before, %.1f MiB more at the peak\n", action.name,
                static_cast<double>(before) / kMiB, static_cast<double>(growth) / kMiB);
    if (VANDREL_PEAK_RSS_MEANINGFUL) {
        EXPECT_LT(growth, action.budget) << action.name;
    }
}

// What the daemon legitimately holds at most for one action, plus room for the allocator's own growth.
INSTANTIATE_TEST_SUITE_P(
    HostileActions, MemoryBound,
    ::testing::Values(
        // The bus hands the daemon a message whole, up to the bus's own limit of 32 MiB, before the daemon
        // can look at it; what the daemon builds from it must stay small.
        HostileAction{"OversizedChallengeAsAnAllowedUser", 48 * kMiB,
                      [](MemoryBound& t) { challenges_as_an_allowed_user(t, 30'000'000, 1, 3); }},
        // The daemon reads one call at a time and refuses a long one before anything else: the calls queued
        // behind it stay with the bus. One message of 16 MiB, and the margin of the row above.
        HostileAction{"EightOversizedChallengesAtOnce", 16 * kMiB + 16 * kMiB,
                      [](MemoryBound& t) { challenges_as_an_allowed_user(t, 16 * kMiB, 8, 1); }},
        // The outbound budget (4 MiB), which counts the backlog and what the MQTT library holds together,
        // and the notifications on their way to it.
        // Every place for callers' connections held by a question with its four calls waiting, each holding
        // its message (of a few hundred bytes) and its challenge: 2048 of them.
        HostileAction{"ConnectionsFullOfWaitingCalls", 8 * kMiB, connections_full_of_waiting_calls},
        HostileAction{"StalledBroker", 16 * kMiB, stalled_broker},
        HostileAction{"BrokerWithoutPuback", 16 * kMiB, broker_without_puback},
        // A message is refused once it passes the line bound (8 MiB); until then the reader holds it in a
        // buffer that doubles up to the bound, beside its read buffer (16 KiB).
        HostileAction{"OversizedNymeaMessage", 16 * kMiB, oversized_nymea_message},
        // Within the line bound; the tree read from it may take only a bounded multiple (12) of its size.
        HostileAction{"DeeplyNestedNymeaMessage", 24 * kMiB, deeply_nested_nymea_message},
        // Just under the line bound, of real shape and of the densest shapes; read or refused, half of the
        // unit's MemoryMax at the most.
        HostileAction{"NymeaThingsAtTheBound", 128 * kMiB,
                      [](MemoryBound& t) { nymea_message_at_the_bound(t, sample_things()); }},
        HostileAction{"NymeaEmptyArraysAtTheBound", 128 * kMiB,
                      [](MemoryBound& t) { nymea_message_at_the_bound(t, {"[]"}); }},
        HostileAction{"NymeaZerosAtTheBound", 128 * kMiB,
                      [](MemoryBound& t) { nymea_message_at_the_bound(t, {"0"}); }},
        HostileAction{"NymeaSmallObjectsAtTheBound", 128 * kMiB,
                      [](MemoryBound& t) { nymea_message_at_the_bound(t, {R"({"a":1})"}); }},
        HostileAction{"NymeaShortStringsAtTheBound", 128 * kMiB,
                      [](MemoryBound& t) { nymea_message_at_the_bound(t, {R"("x")"}); }},
        // The worst that is read: each number written for the cloud in 18 bytes from the fewest that the tree
        // admits at the bound (its 64 MiB there allow 8 bytes per byte), the tree and that text held
        // together.
        HostileAction{"NymeaExponentsAtTheBound", 128 * kMiB,
                      [](MemoryBound& t) { nymea_message_at_the_bound(t, {"1e15 "}); }}),
    [](const ::testing::TestParamInfo<HostileAction>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace memory_bound_process_test
}  // namespace vandrel::daemon
