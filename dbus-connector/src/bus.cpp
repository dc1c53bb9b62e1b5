#include "bus.hpp"

#include "async/blocking.hpp"
#include "async/select.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <optional>
#include <thread>
#include <utility>

namespace vandrel::dbus {

namespace {

constexpr const char* kDisconnected = "org.freedesktop.DBus.Error.Disconnected";
constexpr const char* kInvalidSignature = "org.freedesktop.DBus.Error.InvalidSignature";
constexpr const char* kFailed = "org.freedesktop.DBus.Error.Failed";

BusError from_library(const sdbus::Error& e) {
    return {e.getName(), e.getMessage()};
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
// The library's own loop would end the process on a lost connection; this one reports it.
template <class Done>
PumpEnd pump(sdbus::IConnection& connection, const Wake& wake, const Done& done) {
    for (;;) {
        try {
            while (connection.processPendingRequest()) {
                if (done()) {
                    return PumpEnd::Done;
                }
            }
        } catch (const sdbus::Error&) {
            return PumpEnd::ConnectionFailed;
        }
        if (done()) {
            return PumpEnd::Done;
        }
        auto poll_data = connection.getEventLoopPollData();
        int timeout_ms = -1;
        if (poll_data.timeout_usec != UINT64_MAX) {
            const auto now = monotonic_usec();
            timeout_ms = poll_data.timeout_usec <= now
                             ? 0
                             : static_cast<int>(std::min<std::uint64_t>(
                                   (poll_data.timeout_usec - now + 999) / 1000, 60'000));
        }
        pollfd fds[2] = {{poll_data.fd, poll_data.events, 0}, {wake.fd(), POLLIN, 0}};
        const int ready = ::poll(fds, 2, timeout_ms);
        if (ready < 0 && errno != EINTR) {
            return PumpEnd::ConnectionFailed;
        }
        if (ready > 0 && (fds[1].revents & POLLIN) != 0) {
            return PumpEnd::Woken;
        }
    }
}

// A reply of exactly two texts.
boost::system::result<TextPair, CallFailure> read_text_pair(sdbus::MethodReply& reply,
                                                            const sdbus::Error* error) {
    using Result = boost::system::result<TextPair, CallFailure>;
    if (error != nullptr) {
        return Result(boost::system::in_place_error,
                      CallFailure{CallFailure::Stage::Call, from_library(*error)});
    }
    TextPair texts;
    try {
        reply >> texts.first >> texts.second;
        std::string type;
        std::string contents;
        if (reply) {
            reply.peekType(type, contents);
        }
        if (!reply || (!type.empty() && type[0] != '\0')) {
            return Result(
                boost::system::in_place_error,
                CallFailure{CallFailure::Stage::Call, {kInvalidSignature, "Reply is not two strings"}});
        }
    } catch (const sdbus::Error& e) {
        return Result(boost::system::in_place_error, CallFailure{CallFailure::Stage::Call, from_library(e)});
    }
    return texts;
}

struct CallState {
    Wake wake;
    std::atomic<bool> cancelled{false};
};

boost::system::result<TextPair, CallFailure> call_blocking(const MethodAddress& address, CallState& state) {
    using Result = boost::system::result<TextPair, CallFailure>;
    std::unique_ptr<sdbus::IConnection> connection;
    try {
        connection = sdbus::createSystemBusConnection();
    } catch (const sdbus::Error& e) {
        return Result(boost::system::in_place_error,
                      CallFailure{CallFailure::Stage::Connect, from_library(e)});
    }
    std::optional<Result> outcome;
    try {
        auto proxy = sdbus::createProxy(*connection, address.destination, address.object_path);
        auto call = proxy->createMethodCall(address.interface, address.member);
        auto on_reply = [&outcome](sdbus::MethodReply& reply, const sdbus::Error* error) {
            outcome = read_text_pair(reply, error);
        };
        auto pending = proxy->callMethod(call, on_reply, std::uint64_t{0});
        auto end = pump(*connection, state.wake, [&outcome] { return outcome.has_value(); });
        if (end == PumpEnd::Woken && !outcome) {
            pending.cancel();
            return Result(boost::system::in_place_error,
                          CallFailure{CallFailure::Stage::Call, {kFailed, "Call cancelled"}});
        }
        if (end == PumpEnd::ConnectionFailed && !outcome) {
            return Result(
                boost::system::in_place_error,
                CallFailure{CallFailure::Stage::Call, {kDisconnected, "Connection to the bus lost"}});
        }
    } catch (const sdbus::Error& e) {
        return Result(boost::system::in_place_error, CallFailure{CallFailure::Stage::Call, from_library(e)});
    }
    return std::move(*outcome);
}

}  // namespace

std::string BusError::to_string() const {
    return "[" + name + "] " + message;
}

boost::asio::awaitable<boost::system::result<TextPair, CallFailure>> call_for_text_pair(
    MethodAddress address, async::CancellationToken token) {
    auto state = std::make_shared<CallState>();
    auto work = [address = std::move(address), state] { return call_blocking(address, *state); };
    auto interrupt = [state] {
        state->cancelled = true;
        state->wake.wake();
    };
    auto result = co_await async::run_blocking(std::move(work), std::move(token), std::move(interrupt));
    co_return result;
}

struct ServedObject::State {
    Wake wake;
    std::unique_ptr<sdbus::IConnection> connection;
    std::unique_ptr<sdbus::IObject> object;
    std::string well_known_name;
    std::thread loop;

    // Stops the loop and leaves the bus; blocks until the loop's thread has ended.
    void shut_down() {
        if (loop.joinable()) {
            wake.wake();
            loop.join();
        }
        object.reset();
        if (connection) {
            try {
                connection->releaseName(well_known_name);
            } catch (const sdbus::Error&) {
                // The connection is gone already, and the name with it.
            }
            connection.reset();
        }
    }
};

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
        state->well_known_name = method.well_known_name;
        try {
            state->connection = sdbus::createSystemBusConnection();
            state->connection->requestName(method.well_known_name);
            state->object = sdbus::createObject(*state->connection, method.object_path);
            auto on_call = [handler](sdbus::MethodCall call) {
                std::string argument;
                call >> argument;
                std::string answer;
                try {
                    answer = handler(argument);
                } catch (const std::exception& e) {
                    throw sdbus::Error(kFailed, e.what());
                }
                auto reply = call.createReply();
                reply << answer;
                reply.send();
            };
            // The library takes names for all arguments or for none: the output gets one too.
            state->object->registerMethod(method.interface, method.method, "s", {method.input_name}, "s",
                                          {method.output_name}, on_call);
            state->object->finishRegistration();
        } catch (const sdbus::Error& e) {
            state->object.reset();
            state->connection.reset();
            return Result(boost::system::in_place_error, from_library(e));
        }
        auto* raw = state.get();
        auto [lost_sender, lost_receiver] = async::oneshot::channel<bool>();
        state->loop = std::thread([raw, lost = std::move(lost_sender)]() mutable {
            (void)pump(*raw->connection, raw->wake, [] { return false; });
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
