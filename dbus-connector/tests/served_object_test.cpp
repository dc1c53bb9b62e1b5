// The served object on a private bus: a call waits for the bus to tell its caller's user without holding up
// the calls behind it, and no more calls wait at once than the object allows.

#include "bounded_wait.hpp"
#include "bus.hpp"
#include "private_bus.hpp"
#include "run_in_pool.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sdbus-c++/sdbus-c++.h>

#include <chrono>
#include <condition_variable>
#include <map>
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
            .withArguments(argument)
            .uponReplyInvoke(handler);
    }
    std::optional<std::string> of(const std::string& argument) {
        std::lock_guard lock(mutex_);
        auto found = got_.find(argument);
        return found == got_.end() ? std::nullopt : std::optional<std::string>(found->second);
    }

  private:
    std::mutex mutex_;
    std::map<std::string, std::string> got_;
};

// With room for one waiting call: calls read while one waits are refused at once with the object's error,
// and the one waiting is answered with its caller's user once the bus has told it.
TEST(ServedObject, CallsWaitingForTheirCallersUserAreBounded) {
    vandrel::testing::PrivateBus bus;
    bus.export_address();
    Gate gate;
    StringMethodHandler handler{
        [&gate](std::string_view argument) -> std::optional<BusError> {
            if (argument == "first") {
                gate.hold();
            }
            return std::nullopt;
        },
        [] {
            return BusError{kBusy, "busy"};
        },
        [](const Caller& caller, std::string_view argument) -> StringMethodReply {
            if (argument == "refused") {
                return BusError{"org.freedesktop.DBus.Error.AccessDenied", "refused once its user is known"};
            }
            return StringMethodReply(boost::system::in_place_value,
                                     std::string(argument) + " from " +
                                         (caller.uid ? std::to_string(*caller.uid) : "nobody known"));
        }};
    StringMethod method{
        kName, kPath, kInterface, "Call", std::string("<interface name=\"") + kInterface + "\"/>\n", 1};
    async::CancellationToken token;
    auto serving = serve_string_method(std::move(method), std::move(handler), token);
    auto served = vandrel::testing::run_in_pool(std::move(serving));
    ASSERT_TRUE(served) << served.error().to_string();
    // A failed check must not leave the object's thread held, or closing the object would wait for ever.
    struct OpenAtEnd {
        Gate& gate;
        ~OpenAtEnd() { gate.open(); }
    } open_at_end{gate};

    Answers answers;
    auto first_caller = sdbus::createProxy(kName, kPath);
    answers.call(*first_caller, "first");
    ASSERT_TRUE(gate.entered());
    // The object's thread is held while it screens "first": these two are queued for it meanwhile. Once the
    // bus has answered a call of their connection made after them, it has queued them for the object ahead
    // of anything it sends the object later, the answer about the first call's user included.
    auto second_caller = sdbus::createProxy(kName, kPath);
    answers.call(*second_caller, "second");
    answers.call(*second_caller, "third");
    auto bus_daemon =
        sdbus::createProxy(second_caller->getConnection(), "org.freedesktop.DBus", "/org/freedesktop/DBus");
    std::string bus_id;
    bus_daemon->callMethod("GetId").onInterface("org.freedesktop.DBus").storeResultsTo(bus_id);
    gate.open();

    const auto all_answered = [&] {
        return answers.of("first") && answers.of("second") && answers.of("third");
    };
    ASSERT_TRUE(vandrel::testing::wait_until(all_answered, 30s));
    const std::string me = std::to_string(::geteuid());
    EXPECT_EQ(answers.of("first"), "first from " + me);
    EXPECT_EQ(answers.of("second"), std::string("error ") + kBusy + ": busy");
    EXPECT_EQ(answers.of("third"), std::string("error ") + kBusy + ": busy");

    // Once nothing waits, calls are taken again, each answered with a reply or with the error the object
    // chose once it knew the caller's user.
    for (const std::string argument : {"refused", "fourth"}) {
        answers.call(*second_caller, argument);
        ASSERT_TRUE(vandrel::testing::wait_until([&] { return answers.of(argument).has_value(); }, 30s));
    }
    EXPECT_EQ(answers.of("refused"),
              "error org.freedesktop.DBus.Error.AccessDenied: refused once its user is known");
    EXPECT_EQ(answers.of("fourth"), "fourth from " + me);
}

}  // namespace
}  // namespace served_object_test
}  // namespace vandrel::dbus
