#include "bus.hpp"

#include "async/blocking.hpp"
#include "async/select.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <systemd/sd-bus.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <list>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

namespace vandrel::dbus {

namespace {

constexpr const char* kDisconnected = "org.freedesktop.DBus.Error.Disconnected";
constexpr const char* kInvalidSignature = "org.freedesktop.DBus.Error.InvalidSignature";
constexpr const char* kFailed = "org.freedesktop.DBus.Error.Failed";
constexpr const char* kNameHasNoOwner = "org.freedesktop.DBus.Error.NameHasNoOwner";

struct BusUnref {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using BusHandle = std::unique_ptr<sd_bus, BusUnref>;

struct SlotUnref {
    void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};
// Dropping a call's slot abandons the call; dropping an object's slot removes the object.
using SlotHandle = std::unique_ptr<sd_bus_slot, SlotUnref>;

// A local failure: the D-Bus error name for the errno, and what failed with the errno's text.
BusError from_errno(int error, std::string_view what) {
    sd_bus_error named = SD_BUS_ERROR_NULL;
    sd_bus_error_set_errno(&named, error);
    BusError out{named.name != nullptr ? named.name : "",
                 std::string(what) + " (" + (named.message != nullptr ? named.message : "") + ")"};
    sd_bus_error_free(&named);
    return out;
}

BusError from_reply(const sd_bus_error& error) {
    return {error.name != nullptr ? error.name : "", error.message != nullptr ? error.message : ""};
}

// The bus that DBUS_SYSTEM_BUS_ADDRESS names, else the system's.
boost::system::result<BusHandle, BusError> open_system_bus() {
    sd_bus* bus = nullptr;
    if (const int r = sd_bus_open_system(&bus); r < 0) {
        return from_errno(-r, "Failed to open system bus");
    }
    return BusHandle(bus);
}

// Wakes a thread that waits in `pump` from any other thread.
class Wake {
  public:
    Wake() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    Wake(const Wake&) = delete;
    Wake& operator=(const Wake&) = delete;
    ~Wake() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    void wake() const {
        const std::uint64_t one = 1;
        (void)!::write(fd_, &one, sizeof one);
    }
    int fd() const { return fd_; }

  private:
    int fd_;
};

std::uint64_t monotonic_usec() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000U +
           static_cast<std::uint64_t>(now.tv_nsec) / 1000U;
}

enum class PumpEnd { Done, Woken, ConnectionFailed };

// Drives the connection on the calling thread until `done` holds, the wake-up fires or the connection fails.
// A lost connection ends it and is reported, so the caller can serve again or fail the call.
template <class Done>
PumpEnd pump(sd_bus* bus, const Wake& wake, const Done& done) {
    for (;;) {
        for (;;) {
            const int r = sd_bus_process(bus, nullptr);
            if (r < 0) {
                return PumpEnd::ConnectionFailed;
            }
            if (done()) {
                return PumpEnd::Done;
            }
            if (r == 0) {
                break;
            }
        }
        const int fd = sd_bus_get_fd(bus);
        const int events = sd_bus_get_events(bus);
        if (fd < 0 || events < 0) {
            return PumpEnd::ConnectionFailed;
        }
        std::uint64_t timeout_usec = UINT64_MAX;
        (void)sd_bus_get_timeout(bus, &timeout_usec);
        int timeout_ms = -1;
        if (timeout_usec != UINT64_MAX) {
            const auto now = monotonic_usec();
            timeout_ms =
                timeout_usec <= now
                    ? 0
                    : static_cast<int>(std::min<std::uint64_t>((timeout_usec - now + 999) / 1000, 60'000));
        }
        pollfd fds[2] = {{fd, static_cast<short>(events), 0}, {wake.fd(), POLLIN, 0}};
        const int ready = ::poll(fds, 2, timeout_ms);
        if (ready < 0 && errno != EINTR) {
            return PumpEnd::ConnectionFailed;
        }
        if (ready > 0 && (fds[1].revents & POLLIN) != 0) {
            return PumpEnd::Woken;
        }
    }
}

using CallResult = boost::system::result<TextPair, CallFailure>;

CallResult call_failure(BusError error) {
    return CallResult(boost::system::in_place_error, CallFailure{CallFailure::Stage::Call, std::move(error)});
}

// A reply of exactly two texts.
CallResult read_text_pair(sd_bus_message* reply) {
    if (const sd_bus_error* error = sd_bus_message_get_error(reply); error != nullptr) {
        return call_failure(from_reply(*error));
    }
    if (sd_bus_message_has_signature(reply, "ss") <= 0) {
        return call_failure({kInvalidSignature, "Reply is not two strings"});
    }
    const char* first = nullptr;
    const char* second = nullptr;
    if (const int r = sd_bus_message_read(reply, "ss", &first, &second); r < 0) {
        return call_failure(from_errno(-r, "Failed to read the reply"));
    }
    return TextPair{first, second};
}

int on_text_pair_reply(sd_bus_message* reply, void* userdata, sd_bus_error* /*error*/) {
    auto& outcome = *static_cast<std::optional<CallResult>*>(userdata);
    try {
        outcome = read_text_pair(reply);
    } catch (...) {
        // Short enough to need no allocation; the call must end either way.
        outcome.emplace(boost::system::in_place_error,
                        CallFailure{CallFailure::Stage::Call, BusError{{}, "Out of memory"}});
    }
    return 0;
}

struct CallState {
    Wake wake;
};

CallResult call_blocking(const MethodAddress& address, CallState& state) {
    auto opened = open_system_bus();
    if (!opened) {
        return CallResult(boost::system::in_place_error,
                          CallFailure{CallFailure::Stage::Connect, std::move(opened.error())});
    }
    auto bus = std::move(*opened);
    std::optional<CallResult> outcome;
    sd_bus_slot* raw_slot = nullptr;
    // No time-out of our own: the library's default limit for a method call applies.
    if (const int r = sd_bus_call_method_async(bus.get(), &raw_slot, address.destination.c_str(),
                                               address.object_path.c_str(), address.interface.c_str(),
                                               address.member.c_str(), on_text_pair_reply, &outcome, nullptr);
        r < 0) {
        return call_failure(from_errno(-r, "Failed to call the method"));
    }
    SlotHandle pending(raw_slot);
    const auto end = pump(bus.get(), state.wake, [&outcome] { return outcome.has_value(); });
    if (outcome) {
        return std::move(*outcome);
    }
    if (end == PumpEnd::Woken) {
        return call_failure({kFailed, "Call cancelled"});
    }
    return call_failure({kDisconnected, "Connection to the bus lost"});
}

}  // namespace

std::string BusError::to_string() const {
    return "[" + name + "] " + message;
}

boost::asio::awaitable<boost::system::result<TextPair, CallFailure>> call_for_text_pair(
    MethodAddress address, async::CancellationToken token) {
    auto state = std::make_shared<CallState>();
    auto work = [address = std::move(address), state] { return call_blocking(address, *state); };
    auto interrupt = [state] { state->wake.wake(); };
    auto result = co_await async::run_blocking(std::move(work), std::move(token), std::move(interrupt));
    co_return result;
}

namespace {

struct MessageUnref {
    void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using MessageHandle = std::unique_ptr<sd_bus_message, MessageUnref>;

// A call that passed the screen, waiting for the bus to tell who made it. The call is kept to be answered:
// the bus checks a message's body against its signature and drops header fields it does not know, so it
// holds no more than its screened argument and the header the bus wrote.
struct WaitingCall {
    MessageHandle call;
    std::string argument;
};

// A question to the bus about the user of the connection `sender`.
struct Question {
    ServedObject::State* state = nullptr;
    std::string sender;
    // Dropping it abandons the question.
    SlotHandle slot;
};

}  // namespace

struct ServedObject::State {
    Wake wake;
    StringMethodHandler handler;
    ConnectionUsers<WaitingCall> callers{ConnectionBounds{}};
    std::list<Question> questions;
    std::string well_known_name;
    std::string object_path;
    std::string interface;
    std::string member;
    // The whole introspection document of the object.
    std::string introspection;
    std::array<sd_bus_vtable, 3> vtable{};
    BusHandle bus;
    SlotHandle object;
    SlotHandle introspection_slot;
    std::thread loop;

    // Stops the loop and leaves the bus; blocks until the loop's thread has ended.
    void shut_down() {
        if (loop.joinable()) {
            wake.wake();
            loop.join();
        }
        object.reset();
        introspection_slot.reset();
        // Their callers get no answer from a connection that is closing; no question is answered after this.
        questions.clear();
        callers.clear();
        if (bus) {
            // Fails at once when the connection is gone already, and the name with it.
            (void)sd_bus_release_name(bus.get(), well_known_name.c_str());
            bus.reset();
        }
    }
};

namespace {

// The standard interfaces that the D-Bus library serves on every object, as its own introspection lists
// them.
constexpr std::string_view kStandardInterfaces =
    "  <interface name=\"org.freedesktop.DBus.Peer\">\n"
    "    <method name=\"Ping\"/>\n"
    "    <method name=\"GetMachineId\">\n"
    "      <arg name=\"machine_uuid\" type=\"s\" direction=\"out\"/>\n"
    "    </method>\n"
    "  </interface>\n"
    "  <interface name=\"org.freedesktop.DBus.Introspectable\">\n"
    "    <method name=\"Introspect\">\n"
    "      <arg name=\"xml_data\" type=\"s\" direction=\"out\"/>\n"
    "    </method>\n"
    "  </interface>\n"
    "  <interface name=\"org.freedesktop.DBus.Properties\">\n"
    "    <method name=\"Get\">\n"
    "      <arg name=\"interface_name\" type=\"s\" direction=\"in\"/>\n"
    "      <arg name=\"property_name\" type=\"s\" direction=\"in\"/>\n"
    "      <arg name=\"value\" type=\"v\" direction=\"out\"/>\n"
    "    </method>\n"
    "    <method name=\"GetAll\">\n"
    "      <arg name=\"interface_name\" type=\"s\" direction=\"in\"/>\n"
    "      <arg name=\"props\" type=\"a{sv}\" direction=\"out\"/>\n"
    "    </method>\n"
    "    <method name=\"Set\">\n"
    "      <arg name=\"interface_name\" type=\"s\" direction=\"in\"/>\n"
    "      <arg name=\"property_name\" type=\"s\" direction=\"in\"/>\n"
    "      <arg name=\"value\" type=\"v\" direction=\"in\"/>\n"
    "    </method>\n"
    "    <signal name=\"PropertiesChanged\">\n"
    "      <arg name=\"interface_name\" type=\"s\"/>\n"
    "      <arg name=\"changed_properties\" type=\"a{sv}\"/>\n"
    "      <arg name=\"invalidated_properties\" type=\"as\"/>\n"
    "    </signal>\n"
    "  </interface>\n";

// The object's document: the standard interfaces, then the served one a level deeper.
std::string introspection_document(std::string_view interface) {
    std::string out =
        "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n"
        "<node>\n";
    out += kStandardInterfaces;
    while (!interface.empty()) {
        const auto end = interface.find('\n');
        out += "  ";
        out += interface.substr(0, end);
        out += '\n';
        interface.remove_prefix(end == std::string_view::npos ? interface.size() : end + 1);
    }
    out += "</node>\n";
    return out;
}

// Runs before the library's own handling of the object's calls: answers introspection with the object's
// document and leaves every other call to the library.
int on_object_call(sd_bus_message* call, void* userdata, sd_bus_error* /*error*/) {
    if (sd_bus_message_is_method_call(call, "org.freedesktop.DBus.Introspectable", "Introspect") <= 0 ||
        sd_bus_message_has_signature(call, "") <= 0) {
        return 0;
    }
    const auto& state = *static_cast<const ServedObject::State*>(userdata);
    const int r = sd_bus_reply_method_return(call, "s", state.introspection.c_str());
    return r < 0 ? r : 1;
}

int reply_to(sd_bus_message* call, const StringMethodReply& answer) {
    if (!answer) {
        // A copy: the result hands its error out by value.
        const BusError failure = answer.error();
        const sd_bus_error error{failure.name.c_str(), failure.message.c_str(), 0};
        return sd_bus_reply_method_error(call, &error);
    }
    return sd_bus_reply_method_return(call, "s", answer->c_str());
}

// Answers a call whose caller is known, or known to be gone. A caller that asked for no reply gets none.
void answer_call(const ServedObject::State& state, sd_bus_message* call, const Caller& caller,
                 std::string_view argument) {
    StringMethodReply answer;
    try {
        answer = state.handler.answer(caller, argument);
    } catch (const std::exception& e) {
        answer = BusError{kFailed, e.what()};
    } catch (...) {
        answer = BusError{kFailed, "Failed to answer the call"};
    }
    // A caller that left cannot be answered, and the bus tells us nothing we would act on.
    (void)reply_to(call, answer);
}

// Refuses the calls whose caller's user the bus failed to tell.
void refuse_untold(const ServedObject::State& state, const std::vector<WaitingCall>& calls,
                   const BusError& failure) {
    for (const auto& waiting : calls) {
        StringMethodReply refusal;
        try {
            refusal = state.handler.untold(failure);
        } catch (const std::exception& e) {
            refusal = BusError{kFailed, e.what()};
        } catch (...) {
            refusal = BusError{kFailed, "Failed to answer the call"};
        }
        (void)reply_to(waiting.call.get(), refusal);
    }
}

// The bus daemon's word on a connection's user: the one its policy judged the connection's calls by. Only
// NameHasNoOwner says that the connection has left; any other failure (a time-out, a bus going away, a
// refusal) tells nothing of the caller, whose calls are then refused, and its connection is asked about
// again by its next call.
int on_caller_user(sd_bus_message* reply, void* userdata, sd_bus_error* /*error*/) {
    auto* question = static_cast<Question*>(userdata);
    auto& state = *question->state;
    const std::string sender = std::move(question->sender);
    // The library keeps the question's slot alive until this returns.
    state.questions.remove_if([question](const Question& q) { return &q == question; });
    try {
        std::optional<BusError> failure;
        std::uint32_t uid = 0;
        if (const sd_bus_error* error = sd_bus_message_get_error(reply); error != nullptr) {
            if (sd_bus_error_has_name(error, kNameHasNoOwner) > 0) {
                for (const auto& waiting : state.callers.told(sender, std::nullopt)) {
                    answer_call(state, waiting.call.get(), Caller{}, waiting.argument);
                }
                return 0;
            }
            failure = from_reply(*error);
        } else if (const int r = sd_bus_message_read(reply, "u", &uid); r <= 0) {
            failure = r < 0 ? from_errno(-r, "Failed to read the caller's user")
                            : BusError{kInvalidSignature, "The caller's user is missing from the reply"};
        }
        if (failure) {
            refuse_untold(state, state.callers.not_told(sender), *failure);
            return 0;
        }
        const Caller caller{static_cast<uid_t>(uid)};
        for (const auto& waiting : state.callers.told(sender, caller.uid)) {
            answer_call(state, waiting.call.get(), caller, waiting.argument);
        }
    } catch (...) {
        // Calls still waiting go unanswered (their callers time out) rather than the exception unwinding
        // through the D-Bus library; their connection gives up its place, to be asked about again.
        try {
            (void)state.callers.not_told(sender);
        } catch (...) {
        }
    }
    return 0;
}

int refuse(sd_bus_error* error, const BusError& refusal) {
    return sd_bus_error_set(error, refusal.name.c_str(), refusal.message.c_str());
}

// Asks the bus about the user of `sender`, whose first call waits for the answer.
void ask_for_user(ServedObject::State& state, const char* sender) {
    Question* asked = nullptr;
    try {
        asked = &state.questions.emplace_back(Question{&state, sender, nullptr});
    } catch (...) {
        // Not asked: the connection gives up its place, and the call is refused by its handler.
        (void)state.callers.not_told(sender);
        throw;
    }
    auto& question = *asked;
    sd_bus_slot* slot = nullptr;
    if (const int r = sd_bus_call_method_async(
            state.bus.get(), &slot, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "GetConnectionUnixUser", on_caller_user, &question, "s", sender);
        r < 0) {
        state.questions.pop_back();
        refuse_untold(state, state.callers.not_told(sender),
                      from_errno(-r, "Failed to ask for the caller's user"));
        return;
    }
    question.slot.reset(slot);
}

int on_string_call(sd_bus_message* call, void* userdata, sd_bus_error* error) {
    auto& state = *static_cast<ServedObject::State*>(userdata);
    // Points into the message: nothing is copied before the screen has looked at it.
    const char* argument = nullptr;
    if (const int r = sd_bus_message_read(call, "s", &argument); r < 0) {
        return r;
    }
    try {
        if (auto refusal = state.handler.screen(argument)) {
            return refuse(error, *refusal);
        }
        const char* sender = sd_bus_message_get_sender(call);
        if (sender == nullptr) {
            // A peer-to-peer connection: there is no bus to ask.
            answer_call(state, call, Caller{}, argument);
            return 1;
        }
        WaitingCall waiting{MessageHandle(sd_bus_message_ref(call)), argument};
        const auto taken = state.callers.take(sender, waiting);
        switch (taken.step) {
            case ConnectionUsers<WaitingCall>::Step::Known:
                answer_call(state, call, Caller{taken.user}, argument);
                break;
            case ConnectionUsers<WaitingCall>::Step::Ask:
                ask_for_user(state, sender);
                break;
            case ConnectionUsers<WaitingCall>::Step::Wait:
                break;
            case ConnectionUsers<WaitingCall>::Step::Busy:
                return refuse(error, state.handler.busy());
        }
    } catch (const std::exception& e) {
        return sd_bus_error_set(error, kFailed, e.what());
    } catch (...) {
        return -EIO;
    }
    return 1;
}

// Registers the one method and the object's introspection; the table points into `state`, which outlives
// the registration.
int add_string_object(ServedObject::State& state) {
    state.vtable[0] = SD_BUS_VTABLE_START(0);
    auto& method = state.vtable[1];
    method.type = _SD_BUS_VTABLE_METHOD;
    // Any caller the bus policy lets through may call it, as with the library's own default.
    method.flags = SD_BUS_VTABLE_UNPRIVILEGED;
    method.x.method.member = state.member.c_str();
    method.x.method.signature = "s";
    method.x.method.result = "s";
    method.x.method.handler = on_string_call;
    method.x.method.offset = 0;
    // The object's own introspection names the arguments.
    method.x.method.names = "";
    state.vtable[2] = SD_BUS_VTABLE_END;
    sd_bus_slot* slot = nullptr;
    const int r = sd_bus_add_object_vtable(state.bus.get(), &slot, state.object_path.c_str(),
                                           state.interface.c_str(), state.vtable.data(), &state);
    state.object.reset(slot);
    if (r < 0) {
        return r;
    }
    sd_bus_slot* introspection = nullptr;
    const int added =
        sd_bus_add_object(state.bus.get(), &introspection, state.object_path.c_str(), on_object_call, &state);
    state.introspection_slot.reset(introspection);
    return added;
}

}  // namespace

ServedObject::ServedObject(std::shared_ptr<State> state, async::oneshot::Receiver<bool> lost)
    : state_(std::move(state)), lost_(std::move(lost)) {}

boost::asio::awaitable<bool> ServedObject::serve_until(async::CancellationToken token) {
    // The object's thread drops its end of `lost_` when its loop ends, which before `close` means the bus
    // dropped the connection.
    auto first =
        co_await async::select_in_order(async::cancelled(token), async::oneshot::receive_from(lost_));
    co_return first.index() == 0;
}

ServedObject::~ServedObject() {
    if (state_) {
        state_->shut_down();
    }
}

boost::asio::awaitable<void> ServedObject::close() {
    auto state = std::move(state_);
    if (!state) {
        co_return;
    }
    auto work = [state] {
        state->shut_down();
        return true;
    };
    (void)co_await async::run_blocking(std::move(work));
}

boost::asio::awaitable<boost::system::result<std::unique_ptr<ServedObject>, BusError>> serve_string_method(
    StringMethod method, StringMethodHandler handler, async::CancellationToken token) {
    using Result = boost::system::result<std::unique_ptr<ServedObject>, BusError>;
    auto work = [method = std::move(method), handler = std::move(handler)]() -> Result {
        auto state = std::make_shared<ServedObject::State>();
        state->handler = handler;
        state->well_known_name = method.well_known_name;
        state->object_path = method.object_path;
        state->interface = method.interface;
        state->member = method.method;
        state->introspection = introspection_document(method.introspection);
        state->callers = ConnectionUsers<WaitingCall>(method.callers);
        auto opened = open_system_bus();
        if (!opened) {
            return Result(boost::system::in_place_error, std::move(opened.error()));
        }
        state->bus = std::move(*opened);
        if (const int r = sd_bus_request_name(state->bus.get(), state->well_known_name.c_str(), 0); r < 0) {
            return Result(boost::system::in_place_error, from_errno(-r, "Failed to request bus name"));
        }
        if (const int r = add_string_object(*state); r < 0) {
            return Result(boost::system::in_place_error, from_errno(-r, "Failed to register the object"));
        }
        auto* raw = state.get();
        auto [lost_sender, lost_receiver] = async::oneshot::channel<bool>();
        state->loop = std::thread([raw, lost = std::move(lost_sender)]() mutable {
            (void)pump(raw->bus.get(), raw->wake, [] { return false; });
            auto ended = std::move(lost);
        });
        return std::make_unique<ServedObject>(std::move(state), std::move(lost_receiver));
    };
    auto served = co_await async::run_blocking_abandoning(std::move(work), std::move(token));
    if (!served) {
        co_return Result(boost::system::in_place_error, BusError{kFailed, "Set-up cancelled"});
    }
    co_return std::move(*served);
}

}  // namespace vandrel::dbus
