// The served object on a private bus: a call waits for the bus to tell its caller's user without holding up
// the calls behind it; each connection's calls wait in places of their own, and no more connections are
// asked about at once than the object allows; a question the bus fails to answer answers no call.

#include "bounded_wait.hpp"
#include "bus.hpp"
#include "private_bus.hpp"
#include "run_in_pool.hpp"
#include "temp_directory.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sdbus-c++/sdbus-c++.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vandrel::dbus {
namespace served_object_test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kName = "org.example.Bounded";
constexpr const char* kPath = "/org/example/Bounded";
constexpr const char* kInterface = "org.example.Bounded1";
constexpr const char* kBusy = "org.freedesktop.DBus.Error.LimitsExceeded";
constexpr const char* kUntold = "org.freedesktop.DBus.Error.Failed";

// Holds the object's thread inside the screen of one call until the test lets it go on.
class Gate {
  public:
    void hold() {
        std::unique_lock lock(mutex_);
        entered_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
    }
    bool entered() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 30s, [this] { return entered_; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool entered_ = false;
    bool open_ = false;
};

// Replies and errors by argument.
class Answers {
  public:
    void call(sdbus::IProxy& proxy, const std::string& argument) {
        auto handler = [this, argument](const sdbus::Error* error, std::string reply) {
            std::lock_guard lock(mutex_);
            got_[argument] =
                error != nullptr ? "error " + error->getName() + ": " + error->getMessage() : reply;
        };
        proxy.callMethodAsync("Call")
            .onInterface(kInterface)
            .withTimeout(30s)
            .withArguments(argument)
            .uponReplyInvoke(handler);
    }
    // Calls, and waits for the answer; none when it does not come in time.
    std::optional<std::string> answer(sdbus::IProxy& proxy, const std::string& argument) {
        call(proxy, argument);
        (void)vandrel::testing::wait_until([&] { return of(argument).has_value(); }, 30s);
        return of(argument);
    }
    std::optional<std::string> of(const std::string& argument) {
        std::lock_guard lock(mutex_);
        auto found = got_.find(argument);
        return found == got_.end() ? std::nullopt : std::optional<std::string>(found->second);
    }

    bool all(const std::vector<std::string>& arguments) {
        for (const auto& argument : arguments) {
            if (!of(argument)) {
                return false;
            }
        }
        return true;
    }

  private:
    std::mutex mutex_;
    std::map<std::string, std::string> got_;
};

// Returns once the bus has queued for the object every call written on `proxy`'s connection so far: the bus
// handles a connection's messages in order, so it has routed them once it answers one written after them.
void routed(sdbus::IProxy& proxy) {
    auto bus_daemon =
        sdbus::createProxy(proxy.getConnection(), "org.freedesktop.DBus", "/org/freedesktop/DBus");
    std::string bus_id;
    bus_daemon->callMethod("GetId").onInterface("org.freedesktop.DBus").storeResultsTo(bus_id);
}

// The object served on a bus of the test's own, its handler holding its thread in the screen of the call
// "hold" until the gate opens; every answer is counted, and names its caller's user.
class ServedObject : public ::testing::Test {
  public:
    explicit ServedObject(std::vector<std::filesystem::path> policies = {}) : bus(std::move(policies)) {
        bus.export_address();
    }
    ~ServedObject() override {
        // A failed check must not leave the object's thread held, or closing the object would wait for ever.
        gate.open();
    }

    void serve(ConnectionBounds bounds) {
        StringMethodHandler handler{
            [this](std::string_view argument) -> std::optional<BusError> {
                if (argument == "hold") {
                    gate.hold();
                }
                return std::nullopt;
            },
            [] {
                return BusError{kBusy, "busy"};
            },
            [](const BusError& failure) {
                return BusError{kUntold, "untold: " + failure.name};
            },
            [this](const Caller& caller, std::string_view argument) -> StringMethodReply {
                ++answered;
                if (argument == "throw") {
                    // Not even a standard exception: it must not reach the D-Bus library either.
                    throw 42;
                }
                if (argument == "refused") {
                    return BusError{"org.freedesktop.DBus.Error.AccessDenied",
                                    "refused once its user is known"};
                }
                return StringMethodReply(boost::system::in_place_value,
                                         std::string(argument) + " from " +
                                             (caller.uid ? std::to_string(*caller.uid) : "nobody known"));
            }};
        StringMethod method{
            kName, kPath, kInterface, "Call", std::string("<interface name=\"") + kInterface + "\"/>\n",
            bounds};
        auto serving = serve_string_method(std::move(method), std::move(handler), token);
        auto served = vandrel::testing::run_in_pool(std::move(serving));
        ASSERT_TRUE(served) << served.error().to_string();
        object = std::move(*served);
    }

    std::unique_ptr<sdbus::IProxy> caller() { return sdbus::createProxy(kName, kPath); }

    vandrel::testing::PrivateBus bus;
    Gate gate;
    std::atomic<int> answered{0};
    async::CancellationToken token;
    std::unique_ptr<dbus::ServedObject> object;
    Answers answers;
    const std::string me = std::to_string(::geteuid());
};

// Each connection's calls wait behind the one question about its user, in places of their own: a
// connection that fills them is refused alone. Connections being asked about keep their places; one whose
// user is known gives its place to a newcomer.
TEST_F(ServedObject, EachConnectionWaitsInItsOwnPlaces) {
    serve(ConnectionBounds{2, 2});
    auto first = caller();
    answers.call(*first, "hold");
    ASSERT_TRUE(gate.entered());
    // Read while the object's thread is held: all of them before any answer about a user.
    answers.call(*first, "first-2");
    answers.call(*first, "first-3");
    auto second = caller();
    answers.call(*second, "second-1");
    auto third = caller();
    answers.call(*third, "third-1");
    for (auto* proxy : {first.get(), second.get(), third.get()}) {
        routed(*proxy);
    }
    gate.open();

    ASSERT_TRUE(vandrel::testing::wait_until(
        [&] {
            return answers.all({"hold", "first-2", "first-3", "second-1", "third-1"});
        },
        30s));
    EXPECT_EQ(answers.of("hold"), "hold from " + me);
    EXPECT_EQ(answers.of("first-2"), "first-2 from " + me);
    // The first connection's places were full; the second's call waited in a place of its own.
    EXPECT_EQ(answers.of("first-3"), std::string("error ") + kBusy + ": busy");
    EXPECT_EQ(answers.of("second-1"), "second-1 from " + me);
    // Both places were held by connections being asked about.
    EXPECT_EQ(answers.of("third-1"), std::string("error ") + kBusy + ": busy");

    // Now both users are known: the third connection takes the place of the first, whose next call is
    // asked about again, and each call is answered with a reply or the error the object chose.
    for (const auto& [proxy, argument] : std::vector<std::pair<sdbus::IProxy*, std::string>>{
             {third.get(), "third-2"}, {first.get(), "first-4"}, {second.get(), "refused"}}) {
        ASSERT_TRUE(answers.answer(*proxy, argument));
    }
    EXPECT_EQ(answers.of("third-2"), "third-2 from " + me);
    EXPECT_EQ(answers.of("first-4"), "first-4 from " + me);
    EXPECT_EQ(answers.of("refused"),
              "error org.freedesktop.DBus.Error.AccessDenied: refused once its user is known");
}

// An answer that throws, once the bus has told the caller's user, becomes the call's error, and the object
// serves on.
TEST_F(ServedObject, AnAnswerThatThrowsBecomesTheCallsError) {
    serve(ConnectionBounds{4, 4});
    auto proxy = caller();
    for (const std::string argument : {"throw", "after"}) {
        ASSERT_TRUE(answers.answer(*proxy, argument));
    }
    EXPECT_EQ(answers.of("throw"), "error org.freedesktop.DBus.Error.Failed: Failed to answer the call");
    EXPECT_EQ(answers.of("after"), "after from " + me);
}

// A bus that refuses the object the question about its callers: no call is answered, each is refused with
// the object's error for it.
class ServedObjectUntold : public ServedObject {
  public:
    ServedObjectUntold() : ServedObject({write_policy()}) {}

    static std::filesystem::path write_policy() {
        static const vandrel::testing::TempDir dir("vandrel-untold");
        const auto path = dir / "bounded.conf";
        std::ofstream(path)
            << "<busconfig>\n"
               "  <policy context=\"default\">\n"
               "    <allow own=\""
            << kName
            << "\"/>\n"
               "    <allow send_destination=\""
            << kName
            << "\"/>\n"
               "    <deny send_destination=\"org.freedesktop.DBus\" "
               "send_interface=\"org.freedesktop.DBus\" send_member=\"GetConnectionUnixUser\"/>\n"
               "  </policy>\n"
               "</busconfig>\n";
        return path;
    }
};

TEST_F(ServedObjectUntold, ACallWhoseUserTheBusDoesNotTellIsRefused) {
    serve(ConnectionBounds{4, 4});
    auto proxy = caller();
    // The second call finds its connection forgotten after the first question failed, and asks again.
    for (const std::string argument : {"denied-1", "denied-2"}) {
        ASSERT_TRUE(answers.answer(*proxy, argument));
        EXPECT_EQ(answers.of(argument),
                  std::string("error ") + kUntold + ": untold: org.freedesktop.DBus.Error.AccessDenied");
    }
    EXPECT_EQ(answered, 0);
}

// A bus that goes away while calls wait for their callers' users takes their answers with it: none is taken
// for a call whose caller left, and none is answered.
TEST_F(ServedObject, CallsWaitingWhenTheBusGoesAwayAreNotAnswered) {
    serve(ConnectionBounds{4, 4});
    // Without a thread of its own to read the connection, which would end the test when the bus goes.
    auto connection = sdbus::createSystemBusConnection();
    auto proxy = sdbus::createProxy(*connection, kName, kPath);
    answers.call(*proxy, "hold");
    ASSERT_TRUE(gate.entered());
    answers.call(*proxy, "behind");
    routed(*proxy);
    bus.stop();
    gate.open();
    auto lost = object->serve_until(token);
    EXPECT_FALSE(vandrel::testing::run_in_pool(std::move(lost)));
    EXPECT_EQ(answered, 0);
}

}  // namespace
}  // namespace served_object_test
}  // namespace vandrel::dbus
