#pragma once

// The device-token service as the daemon expects it on the system bus: `io.mender.AuthenticationManager`
// at `/io/mender/AuthenticationManager`, interface `io.mender.Authentication1`, method `GetJwtToken`,
// answering each call with the next scripted reply.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sdbus {
class IConnection;
class IObject;
class MethodCall;
}  // namespace sdbus

namespace vandrel::testing {

struct TokenReply {
    enum class Kind {
        Texts,           // "ss": `first`, `second`
        OneText,         // "s": `first`
        NumberThenText,  // "is": 7, `first`
        Error,           // an error reply named `first` with the message `second`
        Never,           // no reply at all
    };
    Kind kind = Kind::Texts;
    std::string first;
    std::string second;

    static TokenReply texts(std::string token, std::string server = "https://server.example") {
        return {Kind::Texts, std::move(token), std::move(server)};
    }
};

class DeviceTokenService {
  public:
    // Connects to the bus that `DBUS_SYSTEM_BUS_ADDRESS` names and takes the service's name. After the
    // script's end its last reply repeats.
    explicit DeviceTokenService(std::vector<TokenReply> script);
    DeviceTokenService(const DeviceTokenService&) = delete;
    DeviceTokenService& operator=(const DeviceTokenService&) = delete;
    ~DeviceTokenService();

    int calls() const { return calls_; }

  private:
    void answer(sdbus::MethodCall call);

    std::vector<TokenReply> script_;
    std::atomic<int> calls_{0};
    std::mutex unanswered_mutex_;
    std::vector<std::unique_ptr<sdbus::MethodCall>> unanswered_;
    std::unique_ptr<sdbus::IConnection> connection_;
    std::unique_ptr<sdbus::IObject> object_;
};

// Holds a well-known name on the bus, so that a second owner is refused.
class BusNameHolder {
  public:
    explicit BusNameHolder(const std::string& name);
    ~BusNameHolder();

  private:
    std::unique_ptr<sdbus::IConnection> connection_;
};

}  // namespace vandrel::testing
