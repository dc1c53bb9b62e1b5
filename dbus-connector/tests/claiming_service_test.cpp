// The claiming service on a private system bus: calls from busctl and from an in-process client, the claiming
// events it hands to `forward_channel`, two users calling at once, a name that someone else owns, no bus at
// all, and stopping.

#include "bounded_wait.hpp"
#include "child_process.hpp"
#include "eventually.hpp"
#include "lib.hpp"
#include "log_capture.hpp"
#include "private_bus.hpp"
#include "run_in_pool.hpp"
#include "scoped_variable.hpp"
#include "token_service.hpp"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#include <boost/asio/detached.hpp>

#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vandrel::dbus {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using vandrel::testing::eventually;
using vandrel::testing::run_in_pool;

constexpr std::string_view kStarted = "DBus service started successfully";
const Caller kRootCaller{0};

struct Command {
    int status;
    std::string output;
};

Command run_command(const std::string& command) {
    auto result = vandrel::testing::run_process(vandrel::testing::ProcessOptions({"sh", "-c", command}));
    return Command{result.status, std::move(result.output)};
}

// The reply, or the error as "error <name>: <message>".
std::string reply_text(const StringMethodReply& reply) {
    return reply ? *reply : "error " + reply.error().name + ": " + reply.error().message;
}

class ClaimingService : public vandrel::testing::LogCaptureTest {
  public:
    void SetUp() override {
        LogCaptureTest::SetUp();
        bus.export_address();
    }

    std::string busctl(const std::string& arguments) const {
        return "busctl --address=" + bus.address() + " " + arguments;
    }
    Command call_update(const std::string& signature_and_value) const {
        return run_command(
            busctl("call org.pardovella.Claiming /org/pardovella/Claiming org.pardovella.Claiming1 "
                   "UpdateChallenge " +
                   signature_and_value));
    }

    // Runs the service while `body` runs on a thread of its own, then cancels it and waits for its end.
    void with_service(const std::function<void()>& body, DbusServiceOptions options = {}) {
        run_in_pool(
            [](ClaimingService* t, const std::function<void()>* b, DbusServiceOptions o) -> awaitable<void> {
                auto executor = co_await boost::asio::this_coro::executor;
                auto service = [](ClaimingService* t, DbusServiceOptions o) -> awaitable<void> {
                    co_await run_dbus_service(t->forward_sender, t->token, std::move(o));
                    t->ended = true;
                };
                boost::asio::co_spawn(executor, service(t, std::move(o)), boost::asio::detached);
                co_await eventually([t] { return t->sink->contains(kStarted) || t->ended; }, "the service");
                EXPECT_TRUE(t->sink->contains(kStarted)) << ::testing::PrintToString(t->sink->messages());
                // The calls block: they run on a thread of their own while this pool thread waits for them.
                std::thread worker(*b);
                worker.join();
                t->token.cancel();
                co_await eventually([t] { return t->ended.load(); }, "the end of the service");
            }(this, &body, std::move(options)));
    }

    std::vector<std::string> claimed() {
        std::vector<std::string> payloads;
        while (auto message = forward_receiver.try_receive()) {
            auto text = common::serialize_outbound_payload(*message);
            payloads.push_back(text ? *text : "unwritable");
        }
        return payloads;
    }

    vandrel::testing::PrivateBus bus;
    async::CancellationToken token;
    std::pair<async::UnboundedSender<common::OutboundMessage>, async::Receiver<common::OutboundMessage>>
        channel = async::unbounded_channel<common::OutboundMessage>();
    async::UnboundedSender<common::OutboundMessage>& forward_sender = channel.first;
    async::Receiver<common::OutboundMessage>& forward_receiver = channel.second;
    std::atomic<bool> ended{false};
};

TEST_F(ClaimingService, ChallengesFromBusctlAndAnInProcessClientBecomeClaimingEvents) {
    Command good;
    Command wrong_type;
    std::string empty_reply;
    std::string introspection;
    Command table;
    with_service([&] {
        good = call_update("s 'code-123'");
        wrong_type = call_update("i 5");
        auto proxy = sdbus::createProxy(std::string(kClaimingName), std::string(kClaimingPath));
        proxy->callMethod("UpdateChallenge")
            .onInterface(std::string(kClaimingInterface))
            .withArguments(std::string())
            .storeResultsTo(empty_reply);
        introspection =
            run_command(busctl("introspect --xml-interface org.pardovella.Claiming /org/pardovella/Claiming"))
                .output;
        table = run_command(busctl("introspect org.pardovella.Claiming /org/pardovella/Claiming"));
    });

    EXPECT_EQ(good.status, 0) << good.output;
    EXPECT_EQ(good.output, "s \"New Code Challenge String is: code-123\"\n");
    EXPECT_NE(wrong_type.status, 0);
    EXPECT_NE(wrong_type.output.find("Invalid arguments"), std::string::npos) << wrong_type.output;
    EXPECT_EQ(empty_reply, "New Code Challenge String is: ");
    EXPECT_EQ(claimed(), (std::vector<std::string>{R"({"Claiming":{"code_challenge":"code-123"}})",
                                                   R"({"Claiming":{"code_challenge":""}})"}));
    EXPECT_TRUE(sink->contains("Code challenge updated to: code-123"));

    // The served interface is the written one, a level deeper inside the object's node, its output
    // argument unnamed; busctl reads the whole document, the standard interfaces included.
    std::string indented;
    std::istringstream lines(write_claiming_introspection());
    for (std::string line; std::getline(lines, line);) {
        indented += "  " + line + "\n";
    }
    EXPECT_NE(introspection.find("<node>\n"), std::string::npos) << introspection;
    EXPECT_NE(introspection.find(indented + "</node>"), std::string::npos) << introspection;
    EXPECT_EQ(introspection.find("reply"), std::string::npos) << introspection;
    EXPECT_EQ(table.status, 0) << table.output;
    EXPECT_NE(table.output.find(".UpdateChallenge"), std::string::npos) << table.output;
    EXPECT_NE(table.output.find("org.freedesktop.DBus.Peer"), std::string::npos) << table.output;
    EXPECT_NE(table.output.find(".GetAll"), std::string::npos) << table.output;

    EXPECT_EQ(sink->messages("dbus_connector").back(), "DBus service shutdown complete.");
    EXPECT_TRUE(sink->contains("Cancellation token is cancelled, exiting DBus service loop."));
    // The name was released with the connection.
    EXPECT_NO_THROW(vandrel::testing::BusNameHolder(std::string(kClaimingName)));
}

// A caller need not wait for its answer: dbus-send without --print-reply asks for none and exits at once, and
// a program may hang up as soon as its call is written. The bus may no longer know such a caller's user when
// the daemon asks for it; each challenge is still taken and published.
TEST_F(ClaimingService, ACallerThatDoesNotWaitForItsAnswerHasItsChallengePublished) {
    constexpr int kTries = 5;
    std::vector<std::string> challenges;
    std::vector<Command> calls;
    bool all_taken = false;
    with_service([&] {
        for (int i = 0; i < kTries; ++i) {
            challenges.push_back("sent-without-reply-" + std::to_string(i));
            calls.push_back(
                run_command("dbus-send --system --type=method_call --dest=org.pardovella.Claiming "
                            "/org/pardovella/Claiming "
                            "org.pardovella.Claiming1.UpdateChallenge string:" +
                            challenges.back()));
        }
        for (int i = 0; i < kTries; ++i) {
            challenges.push_back("sent-then-hung-up-" + std::to_string(i));
            calls.push_back(run_command(std::string(CHALLENGE_CALLER) + " --leave " + challenges.back()));
        }
        all_taken = vandrel::testing::wait_until(
            [&] {
                for (const auto& challenge : challenges) {
                    if (!sink->contains("Code challenge updated to: " + challenge)) {
                        return false;
                    }
                }
                return true;
            },
            20s);
    });

    for (const auto& call : calls) {
        EXPECT_EQ(call.status, 0) << call.output;
    }
    EXPECT_TRUE(all_taken) << ::testing::PrintToString(sink->messages());
    std::vector<std::string> expected;
    for (const auto& challenge : challenges) {
        expected.push_back(R"({"Claiming":{"code_challenge":")" + challenge + "\"}}");
    }
    auto published = claimed();
    std::sort(published.begin(), published.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(published, expected);
}

TEST_F(ClaimingService, WithoutAReaderTheChallengeIsNotStored) {
    dbus::ClaimingService service(forward_sender);
    EXPECT_EQ(reply_text(service.update_challenge(kRootCaller, "first")),
              "New Code Challenge String is: first");
    { auto gone = std::move(forward_receiver); }
    EXPECT_EQ(reply_text(service.update_challenge(kRootCaller, "second")),
              "Failed to update and send code challenge claiming event to second.");
    EXPECT_EQ(service.code_challenge(), "first");
    EXPECT_TRUE(sink->contains("Failed to send claiming event: channel closed"));
}

// What a caller gets back and what the daemon keeps when a challenge is refused for its length.
struct BoundCalls {
    Command at_bound;
    Command over;
    std::string huge_error;
    std::optional<vandrel::testing::RunResult> nobody_over;
    std::optional<vandrel::testing::RunResult> nobody_at_bound;
};

constexpr uid_t kNobody = 65534;

// A challenge is at most 128 bytes, the longest a code challenge can be: a longer one, from root or from
// an unprivileged user, gets a D-Bus error and a warning, and none of its text is logged, echoed or queued.
TEST_F(ClaimingService, AChallengeLongerThanTheBoundIsRefusedWithADbusError) {
    const std::string at_bound = std::string(kMaxChallengeBytes - 4, 'a') + "-._~";
    const std::string over(kMaxChallengeBytes + 1, 'b');
    const std::string huge(std::size_t{8} << 20, 'c');
    const bool root = ::geteuid() == 0;
    auto as_nobody = [this](const std::string& challenge) {
        vandrel::testing::ProcessOptions options({"busctl", "--address=" + bus.address(), "call",
                                                  std::string(kClaimingName), std::string(kClaimingPath),
                                                  std::string(kClaimingInterface),
                                                  std::string(kUpdateChallenge), "s", challenge});
        options.user = kNobody;
        options.group = kNobody;
        return vandrel::testing::run_process(options);
    };
    BoundCalls calls;
    with_service([&] {
        calls.at_bound = call_update("s " + at_bound);
        calls.over = call_update("s " + over);
        auto proxy = sdbus::createProxy(std::string(kClaimingName), std::string(kClaimingPath));
        try {
            std::string reply;
            proxy->callMethod("UpdateChallenge")
                .onInterface(std::string(kClaimingInterface))
                .withArguments(huge)
                .storeResultsTo(reply);
            calls.huge_error = "no error: " + reply.substr(0, 60);
        } catch (const sdbus::Error& e) {
            calls.huge_error = e.getName() + ": " + e.getMessage();
        }
        if (root) {
            calls.nobody_over = as_nobody(over);
            calls.nobody_at_bound = as_nobody("nobody-" + at_bound.substr(7));
        }
    });

    EXPECT_EQ(calls.at_bound.status, 0) << calls.at_bound.output;
    EXPECT_EQ(calls.at_bound.output, "s \"New Code Challenge String is: " + at_bound + "\"\n");
    EXPECT_NE(calls.over.status, 0);
    EXPECT_EQ(calls.over.output, "Call failed: Code challenge longer than 128 bytes\n");
    EXPECT_EQ(calls.huge_error,
              "org.freedesktop.DBus.Error.InvalidArgs: Code challenge longer than 128 bytes");
    std::vector<std::string> expected{R"({"Claiming":{"code_challenge":")" + at_bound + "\"}}"};
    if (root) {
        ASSERT_TRUE(calls.nobody_over && calls.nobody_at_bound);
        EXPECT_NE(calls.nobody_over->status, 0);
        EXPECT_EQ(calls.nobody_over->output, calls.over.output);
        EXPECT_EQ(calls.nobody_at_bound->status, 0) << calls.nobody_at_bound->output;
        expected.push_back(R"({"Claiming":{"code_challenge":"nobody-)" + at_bound.substr(7) + "\"}}");
    } else {
        std::cout << "[ SKIPPED  ] the unprivileged caller: needs root to switch users\n";
    }
    EXPECT_EQ(claimed(), expected);
    EXPECT_EQ(sink->count("Refused a code challenge of 129 bytes; at most 128 are accepted"), root ? 2U : 1U);
    EXPECT_TRUE(sink->contains("Refused a code challenge of 8388608 bytes; at most 128 are accepted"));
    for (const auto& message : sink->messages()) {
        EXPECT_EQ(message.find("bbbbbbbb"), std::string::npos) << message;
        EXPECT_EQ(message.find("cccccccc"), std::string::npos) << message.substr(0, 200);
    }
}

// Claiming is rare: a burst of challenges is taken, then one per interval; a call beyond that gets a D-Bus
// error, and a run of refusals is logged once. A call whose user the bus could no longer tell is taken on the
// allowance such calls share, which spends nothing of the users'. A challenge too long is refused before its
// user is asked for, and a call whose user the bus failed to tell is refused, both charged to nobody; the
// warnings of such refusals keep to the same rate.
TEST_F(ClaimingService, CallsBeyondTheRateAreRefusedUntilTheAllowanceComesBack) {
    using namespace std::chrono_literals;
    auto now = std::chrono::steady_clock::time_point{} + 24h;
    dbus::ClaimingService service(forward_sender, [&now] { return now; });
    const std::string limited =
        "error org.freedesktop.DBus.Error.LimitsExceeded: Too many code challenges; try again later";
    const std::string too_long =
        "error org.freedesktop.DBus.Error.InvalidArgs: Code challenge longer than 128 bytes";
    const std::string untold =
        "error org.freedesktop.DBus.Error.Failed: Could not tell who made the call; try again later";
    const std::string accepted = "New Code Challenge String is: ";
    auto call = [&service](const std::string& challenge) {
        return reply_text(service.update_challenge(kRootCaller, challenge));
    };

    for (unsigned i = 0; i < kChallengeBurst; ++i) {
        EXPECT_EQ(reply_text(service.update_challenge(Caller{}, "left-" + std::to_string(i))),
                  accepted + "left-" + std::to_string(i));
    }
    EXPECT_EQ(reply_text(service.update_challenge(Caller{}, "left-too-many")), limited);
    for (unsigned i = 0; i < 3 * kChallengeBurst; ++i) {
        EXPECT_EQ(call(std::string(200, 'x')), too_long);
        EXPECT_EQ(
            reply_text(service.refuse_untold(BusError{"org.freedesktop.DBus.Error.NoReply", "timed out"})),
            untold);
    }
    for (unsigned i = 0; i < kChallengeBurst; ++i) {
        EXPECT_EQ(call("burst-" + std::to_string(i)), accepted + "burst-" + std::to_string(i));
    }
    EXPECT_EQ(call("one-too-many"), limited);
    EXPECT_EQ(call("again"), limited);
    now += kChallengeInterval - 1ms;
    EXPECT_EQ(call("not-yet"), limited);
    now += 1ms;
    EXPECT_EQ(call("after-interval"), accepted + "after-interval");
    EXPECT_EQ(call("too-soon"), limited);
    EXPECT_EQ(service.code_challenge(), "after-interval");
    EXPECT_EQ(call(std::string(201, 'x')), too_long);
    EXPECT_EQ(reply_text(service.refuse_untold(BusError{"org.freedesktop.DBus.Error.NoReply", "again"})),
              untold);

    // A long quiet time gives back the burst, never more.
    now += 24h;
    for (unsigned i = 0; i < kChallengeBurst; ++i) {
        EXPECT_EQ(call("later-" + std::to_string(i)), accepted + "later-" + std::to_string(i));
    }
    EXPECT_EQ(call("later-too-many"), limited);

    EXPECT_EQ(claimed().size(), 3 * kChallengeBurst + 1);
    EXPECT_EQ(
        sink->count("Too many code challenges: refusing those beyond 10 at once and one every 6 seconds"),
        4U);
    EXPECT_TRUE(sink->contains("Refused 3 code challenges for their rate"));
    EXPECT_TRUE(sink->contains("Refused 1 code challenges for their rate"));
    // Ten warnings at once, then one for the call after the interval, which counts the rest.
    EXPECT_EQ(sink->count("Refused a code challenge of 200 bytes; at most 128 are accepted"),
              kChallengeBurst);
    EXPECT_EQ(sink->count("Refused a code challenge of 201 bytes; at most 128 are accepted"), 1U);
    EXPECT_TRUE(sink->contains("Refused 20 more code challenges for their length, unlogged"));
    EXPECT_EQ(sink->count("Refused a code challenge: the bus did not tell its caller's user: "
                          "[org.freedesktop.DBus.Error.NoReply] timed out"),
              kChallengeBurst);
    EXPECT_TRUE(sink->contains("Refused 20 more code challenges for an untold user, unlogged"));
    // Only the calls of callers that left which were taken are recorded as such.
    EXPECT_EQ(sink->count("A code challenge whose caller left before the bus could tell its user"),
              kChallengeBurst);
}

// Runs challenge-caller as `nobody`, on the service's bus.
vandrel::testing::ProcessOptions caller_as_nobody(const std::string& address,
                                                  std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), CHALLENGE_CALLER);
    vandrel::testing::ProcessOptions options(std::move(arguments), {{"DBUS_SYSTEM_BUS_ADDRESS", address}});
    options.user = kNobody;
    options.group = kNobody;
    options.groups = std::vector<gid_t>{};
    return options;
}

// The number of calls challenge-caller --write says it wrote.
std::size_t written_calls(const std::string& output) {
    std::size_t written = 0;
    std::sscanf(output.c_str(), "wrote %zu calls", &written);
    return written;
}

// Each of `answers` must be the reply to its challenge; returns the claiming events they must have become.
std::vector<std::string> expect_each_answered(const std::vector<Command>& answers,
                                              const std::vector<std::string>& challenges,
                                              std::string_view who) {
    EXPECT_EQ(answers.size(), challenges.size());
    std::vector<std::string> events;
    for (std::size_t i = 0; i < std::min(answers.size(), challenges.size()); ++i) {
        std::cout << "[ figures  ] " << who << ", call " << i + 1 << ": " << answers[i].output;
        EXPECT_EQ(answers[i].status, 0) << answers[i].output;
        EXPECT_EQ(answers[i].output, "s \"New Code Challenge String is: " + challenges[i] + "\"\n");
        events.push_back(R"({"Claiming":{"code_challenge":")" + challenges[i] + "\"}}");
    }
    return events;
}

class ClaimingFairness : public ClaimingService {};

// A local user whose program calls every 0.2 s for 30 s spends its own user's allowance alone: another
// user's challenges, retried 7 s apart as a person would, are each answered and sent on as claiming events.
TEST_F(ClaimingFairness, AUserCallingInALoopLeavesAnotherUsersChallengesAnswered) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root, to call as a second user";
    }
    constexpr std::size_t kFloodChallengeBytes = 43;
    constexpr int kFloodCalls = 150;
    const std::vector<std::string> challenges{"claim-by-root-1", "claim-by-root-2", "claim-by-root-3",
                                              "claim-by-root-4"};
    std::vector<Command> answers;
    std::string flood;
    int flood_status = -1;
    std::chrono::steady_clock::duration flood_time{};
    with_service([&] {
        const auto options = caller_as_nobody(
            bus.address(), {std::to_string(kFloodChallengeBytes), std::to_string(kFloodCalls), "200"});
        const auto started = std::chrono::steady_clock::now();
        vandrel::testing::ChildProcess flooder(options);
        // The other user's first call comes once the flooder is refused: the flooder has spent its burst.
        while (flood.find("error") == std::string::npos &&
               flooder.read_into(flood, std::chrono::milliseconds(30s)) ==
                   vandrel::testing::ChildProcess::Read::Some) {
        }
        for (std::size_t i = 0; i < challenges.size(); ++i) {
            if (i > 0) {
                std::this_thread::sleep_for(7s);
            }
            answers.push_back(call_update("s " + challenges[i]));
        }
        flood += flooder.read_all();
        flood_status = flooder.wait();
        flood_time = std::chrono::steady_clock::now() - started;
    });

    ASSERT_EQ(flood_status, 0) << flood;
    std::size_t flood_answered = 0;
    std::size_t flood_refused = 0;
    std::istringstream lines(flood);
    for (std::string line; std::getline(lines, line);) {
        if (line == "reply " + std::to_string(std::string_view("New Code Challenge String is: ").size() +
                                              kFloodChallengeBytes)) {
            ++flood_answered;
        } else if (line == "error org.freedesktop.DBus.Error.LimitsExceeded") {
            ++flood_refused;
        } else {
            ADD_FAILURE() << line;
        }
    }
    std::cout << "[ figures  ] flooding caller: " << flood_answered << " answered, " << flood_refused
              << " refused in " << std::chrono::duration_cast<std::chrono::milliseconds>(flood_time).count()
              << " ms\n";
    EXPECT_EQ(flood_answered + flood_refused, static_cast<std::size_t>(kFloodCalls));
    EXPECT_GT(flood_refused, 0U) << "the flooder must have outrun its allowance";
    EXPECT_LE(flood_answered,
              kChallengeBurst + static_cast<std::size_t>(flood_time / kChallengeInterval) + 1);

    const auto expected = expect_each_answered(answers, challenges, "other caller");
    const std::string flood_event =
        R"({"Claiming":{"code_challenge":")" + std::string(kFloodChallengeBytes, 'c') + "\"}}";
    std::vector<std::string> others;
    std::size_t flood_events = 0;
    for (auto& payload : claimed()) {
        if (payload == flood_event) {
            ++flood_events;
        } else {
            others.push_back(std::move(payload));
        }
    }
    EXPECT_EQ(others, expected);
    EXPECT_EQ(flood_events, flood_answered);
}

class ClaimingFlood : public ClaimingService, public ::testing::WithParamInterface<int> {};

// Another user writes calls that ask for no reply as fast as the bus takes them, reading nothing back, on one
// connection or on several: its connections wait in places of their own and spend its own user's allowance,
// so root's calls, within root's allowance, are each answered and sent on.
TEST_P(ClaimingFlood, CallsWrittenWithoutWaitingLeaveAnotherUsersChallengesAnswered) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root, to call as a second user";
    }
    const int connections = GetParam();
    const std::vector<std::string> challenges{"claim-by-root-1", "claim-by-root-2", "claim-by-root-3",
                                              "claim-by-root-4"};
    std::vector<Command> answers;
    vandrel::testing::RunResult flood;
    with_service([&] {
        vandrel::testing::ChildProcess flooder(
            caller_as_nobody(bus.address(), {"--write", std::to_string(connections), "1", "8"}));
        // Root calls once the flood has spent its user's allowance.
        const bool flooding = vandrel::testing::wait_until(
            [&] {
                return sink->contains(
                    "Too many code challenges: refusing those beyond 10 at once and one every 6 seconds");
            },
            10s);
        EXPECT_TRUE(flooding);
        for (const auto& challenge : challenges) {
            answers.push_back(call_update("s " + challenge));
            std::this_thread::sleep_for(1s);
        }
        flood.output = flooder.read_all();
        flood.status = flooder.wait();
    });

    ASSERT_EQ(flood.status, 0) << flood.output;
    std::cout << "[ figures  ] " << connections << " connection(s) " << flood.output;
    EXPECT_GT(written_calls(flood.output), 1000U) << flood.output;
    const auto expected = expect_each_answered(answers, challenges, "root");
    auto published = claimed();
    std::erase_if(published,
                  [](const std::string& p) { return p.find("claim-by-root") == std::string::npos; });
    EXPECT_EQ(published, expected);
}

INSTANTIATE_TEST_SUITE_P(Connections, ClaimingFlood, ::testing::Values(1, 8),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param == 1 ? std::string("OneConnection")
                                                    : std::to_string(info.param) + "Connections";
                         });

// A caller that writes twenty calls and hangs up, over and over, has every record its calls cause, at every
// level, kept to a rate: of the allowance they are charged to, or the one rate of the refusals made before a
// caller's user is known.
TEST_F(ClaimingFairness, ACallerThatHangsUpOverAndOverIsLoggedWithinTheRates) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root, to call as a second user";
    }
    vandrel::testing::RunResult loop;
    std::chrono::steady_clock::duration elapsed{};
    std::size_t records_before = 0;
    with_service([&] {
        records_before = sink->messages("dbus_connector").size();
        const auto started = std::chrono::steady_clock::now();
        loop = vandrel::testing::run_process(
            caller_as_nobody(bus.address(), {"--write", "1", "20", "6", "hang-up"}));
        // The calls already written are read to the end before the records are counted.
        std::this_thread::sleep_for(1s);
        elapsed = std::chrono::steady_clock::now() - started;
    });

    ASSERT_EQ(loop.status, 0) << loop.output;
    const auto records = sink->messages("dbus_connector");
    // Started, and the two records of the stop.
    const std::size_t served = records.size() - records_before - 2;
    // Each rate allows a burst and one more per interval. Two allowances may be charged (the caller's user,
    // and that of callers that left), each call they admit making at most three records and each run of
    // refusals one; the refusals before a user is known (no place to wait, a user untold) make at most two
    // records per logged one.
    const std::size_t per_rate = kChallengeBurst + static_cast<std::size_t>(elapsed / kChallengeInterval) + 1;
    const std::size_t bound = 2 * 4 * per_rate + 2 * 2 * per_rate;
    std::cout << "[ figures  ] " << loop.output << "[ figures  ] " << served << " records (at most " << bound
              << ") in " << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() << " ms\n";
    EXPECT_GT(written_calls(loop.output), 10 * bound) << loop.output;
    EXPECT_LE(served, bound) << ::testing::PrintToString(records);
    EXPECT_LE(claimed().size(), 2 * per_rate);
}

TEST(ClaimingIntrospection, OneElementPerLineTwoSpacesPerLevel) {
    EXPECT_EQ(write_claiming_introspection(),
              "<interface name=\"org.pardovella.Claiming1\">\n"
              "  <method name=\"UpdateChallenge\">\n"
              "    <arg name=\"name\" type=\"s\" direction=\"in\"/>\n"
              "    <arg type=\"s\" direction=\"out\"/>\n"
              "  </method>\n"
              "</interface>\n");
}

// The back-off delays as the service asks for them; the third request cancels the token.
struct SleepRecorder {
    std::vector<std::chrono::nanoseconds> delays;
};

DbusServiceOptions recording(SleepRecorder& recorder, async::CancellationToken token) {
    DbusServiceOptions options;
    options.sleep = [&recorder, token](std::chrono::nanoseconds delay,
                                       async::CancellationToken) -> awaitable<void> {
        recorder.delays.push_back(delay);
        if (recorder.delays.size() == 2) {
            token.cancel();
        }
        co_return;
    };
    return options;
}

class ClaimingServiceRetry : public ClaimingService {
  public:
    void run_until_cancelled(DbusServiceOptions options) {
        run_in_pool([](ClaimingServiceRetry* t, DbusServiceOptions o) -> awaitable<void> {
            co_await run_dbus_service(t->forward_sender, t->token, std::move(o));
        }(this, std::move(options)));
    }

    void expect_two_retries(const SleepRecorder& recorder) {
        ASSERT_EQ(recorder.delays.size(), 2U);
        EXPECT_GE(recorder.delays[0], 2s);
        EXPECT_LE(recorder.delays[0], 2500ms);
        EXPECT_GE(recorder.delays[1], 2 * recorder.delays[0]);
        EXPECT_LE(recorder.delays[1], 2 * recorder.delays[0] + 500ms);
        auto warnings = sink->messages("dbus_connector");
        std::erase_if(warnings,
                      [](const std::string& m) { return !m.starts_with("Next connection attempt"); });
        ASSERT_EQ(warnings.size(), 2U);
        EXPECT_TRUE(warnings[0].starts_with("Next connection attempt to dbus (number 1) in 2."))
            << warnings[0];
        EXPECT_TRUE(warnings[1].starts_with("Next connection attempt to dbus (number 2) in ")) << warnings[1];
        EXPECT_EQ(
            sink->messages("dbus_connector").back(),
            "Cancellation token is cancelled, exiting DBus loop before even a succesfull connection was "
            "setup.");
        EXPECT_FALSE(sink->contains(kStarted));
    }
};

TEST_F(ClaimingServiceRetry, ANameOwnedBySomeoneElseIsRetriedWithBackOff) {
    vandrel::testing::BusNameHolder holder{std::string(kClaimingName)};
    SleepRecorder recorder;
    run_until_cancelled(recording(recorder, token));
    expect_two_retries(recorder);
    auto errors = sink->messages("dbus_connector");
    ASSERT_FALSE(errors.empty());
    EXPECT_TRUE(errors.front().starts_with("Failed to start DBus service: ")) << errors.front();
}

TEST_F(ClaimingServiceRetry, NoBusAtStartIsRetriedWithBackOff) {
    const vandrel::testing::ScopedVariable no_bus("DBUS_SYSTEM_BUS_ADDRESS",
                                                  vandrel::testing::unreachable_bus_address());
    SleepRecorder recorder;
    run_until_cancelled(recording(recorder, token));
    expect_two_retries(recorder);
}

// A bus daemon that goes away (a restart) no longer leaves the claiming interface gone for the rest of the
// run.
TEST_F(ClaimingServiceRetry, AConnectionLostWhileServingIsServedAgainAfterTheBackOff) {
    std::vector<std::chrono::nanoseconds> delays;
    DbusServiceOptions options;
    options.sleep = [&delays, this](std::chrono::nanoseconds delay,
                                    async::CancellationToken) -> awaitable<void> {
        delays.push_back(delay);
        token.cancel();
        co_return;
    };
    run_in_pool([](ClaimingServiceRetry* t, DbusServiceOptions o) -> awaitable<void> {
        auto executor = co_await boost::asio::this_coro::executor;
        auto stop_bus = [](ClaimingServiceRetry* t) -> awaitable<void> {
            co_await eventually([t] { return t->sink->contains(kStarted); }, "the service");
            t->bus.stop();
        };
        boost::asio::co_spawn(executor, stop_bus(t), boost::asio::detached);
        co_await run_dbus_service(t->forward_sender, t->token, std::move(o));
    }(this, std::move(options)));
    ASSERT_EQ(delays.size(), 1U);
    EXPECT_GE(delays[0], 2s);
    EXPECT_LE(delays[0], 2500ms);
    auto records = sink->messages("dbus_connector");
    ASSERT_EQ(records.size(), 4U) << ::testing::PrintToString(records);
    EXPECT_EQ(records[0], kStarted);
    EXPECT_EQ(records[1], "DBus connection lost; serving the claiming interface again after a back-off");
    EXPECT_TRUE(records[2].starts_with("Next connection attempt to dbus (number 1) in 2.")) << records[2];
}

// The back-off wait (up to a day) ends on cancellation instead of holding the daemon's stop.
TEST_F(ClaimingServiceRetry, CancellationEndsTheBackOffWait) {
    const vandrel::testing::ScopedVariable no_bus("DBUS_SYSTEM_BUS_ADDRESS",
                                                  vandrel::testing::unreachable_bus_address());
    const auto started = std::chrono::steady_clock::now();
    run_in_pool([](ClaimingServiceRetry* t) -> awaitable<void> {
        auto executor = co_await boost::asio::this_coro::executor;
        auto stopper = [](ClaimingServiceRetry* t) -> awaitable<void> {
            co_await eventually(
                [t] {
                    for (const auto& m : t->sink->messages("dbus_connector")) {
                        if (m.starts_with("Next connection attempt")) {
                            return true;
                        }
                    }
                    return false;
                },
                "the back-off");
            t->token.cancel();
        };
        boost::asio::co_spawn(executor, stopper(t), boost::asio::detached);
        co_await run_dbus_service(t->forward_sender, t->token);
    }(this));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1900ms);
    EXPECT_EQ(
        sink->messages("dbus_connector").back(),
        "Cancellation token is cancelled, exiting DBus loop before even a succesfull connection was setup.");
}

}  // namespace
}  // namespace vandrel::dbus
