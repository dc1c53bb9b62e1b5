#pragma once

// The system bus as the daemon uses it: one method call that answers two texts, and one served object with
// one method from text to text. The D-Bus library stays behind this header. Every blocking step runs on a
// thread of its own; the bus is the one that DBUS_SYSTEM_BUS_ADDRESS names, else the system's.

#include "async/cancellation.hpp"
#include "async/oneshot.hpp"
#include "connection_users.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vandrel::dbus {

// A failure as the bus or the D-Bus library reports it.
struct BusError {
    // A D-Bus error name such as "org.freedesktop.DBus.Error.ServiceUnknown"; may be empty.
    std::string name;
    std::string message;

    // "[name] message", the library's own one-line form.
    std::string to_string() const;
};

struct MethodAddress {
    std::string destination;
    std::string object_path;
    std::string interface;
    std::string member;
};

struct TextPair {
    std::string first;
    std::string second;
};

struct CallFailure {
    enum class Stage { Connect, Call };
    Stage stage = Stage::Call;
    BusError error;
};

// Opens a new connection, calls the method without arguments and reads a reply of exactly two texts (any
// other reply is a `Call` failure); the connection is closed at the end. Waits for the reply as long as
// the library's own limit allows, or until `token` is cancelled, which ends the call at once as a `Call`
// failure.
boost::asio::awaitable<boost::system::result<TextPair, CallFailure>> call_for_text_pair(
    MethodAddress address, async::CancellationToken token);

struct StringMethod {
    std::string well_known_name;
    std::string object_path;
    std::string interface;
    std::string method;
    // The interface's element of the introspection data, one element per line, two spaces per level. The
    // object answers introspection with it beside the standard interfaces: the D-Bus library's own
    // rendering names either every argument of a method or none.
    std::string introspection;
    // The callers whose user is remembered or being asked about, and the calls that may wait behind the
    // question about one; each waiting call holds its message, argument included.
    ConnectionBounds callers;
};

// A call's answer: the reply text, or the error the caller gets instead.
using StringMethodReply = boost::system::result<std::string, BusError>;

// Who made a call, as the bus vouches for it.
struct Caller {
    // The effective user id the caller connected with; none when the bus no longer knew the caller's
    // connection (it had left when it was asked).
    std::optional<uid_t> uid;
};

// How the object answers its calls, each step on the object's own thread, one call after the other. Each
// call is screened first, where its argument lies in the call's message; only then is its caller's user
// looked up: remembered for the caller's connection, or asked of the bus without waiting, and the call
// answered once the bus has told. Meanwhile the next calls are read: a caller need not wait for its answer,
// and a call held up by the bus holds up no other connection's. No exception leaves these functions for the
// D-Bus library: one thrown becomes the call's `org.freedesktop.DBus.Error.Failed`.
struct StringMethodHandler {
    // Refuses a call at once, before anything is asked or copied: the argument points into the call's
    // message (which the D-Bus library has read whole) and lasts until it returns.
    std::function<std::optional<BusError>(std::string_view)> screen;
    // The error for a call that finds no place to wait (`StringMethod::callers`).
    std::function<BusError()> busy;
    // The error for a call whose caller's user the bus failed to tell, for another reason than that the
    // caller had left (the failure is given): such a call is not answered.
    std::function<BusError(const BusError&)> untold;
    // Answers a call that passed the screen.
    std::function<StringMethodReply(const Caller&, std::string_view)> answer;
};

// An object on the bus with its well-known name. Closing (or dropping) it releases the name, removes the
// object and closes the connection.
class ServedObject {
  public:
    struct State;
    ServedObject(std::shared_ptr<State> state, async::oneshot::Receiver<bool> lost);
    ServedObject(const ServedObject&) = delete;
    ServedObject& operator=(const ServedObject&) = delete;
    ~ServedObject();

    // Serves until `token` is cancelled (true) or the bus drops the connection (false), as when the bus
    // daemon restarts.
    boost::asio::awaitable<bool> serve_until(async::CancellationToken token);

    // Waits on a thread of its own for the object's thread to end.
    boost::asio::awaitable<void> close();

  private:
    std::shared_ptr<State> state_;
    async::oneshot::Receiver<bool> lost_;
};

// Connects, requests the name (refused when someone else owns it) and serves the object. Cancelling `token`
// while this runs abandons the set-up: nothing is served and nothing is returned.
boost::asio::awaitable<boost::system::result<std::unique_ptr<ServedObject>, BusError>> serve_string_method(
    StringMethod method, StringMethodHandler handler, async::CancellationToken token);

}  // namespace vandrel::dbus
