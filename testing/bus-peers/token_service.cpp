/*
 * Serves GetJwtToken on the system bus under its own name. Each call is answered with the next
 * entry of a script, the last entry repeats once the script runs out, and a default reply is used
 * when the script is empty. Calls scripted as Never are held unanswered until destruction.
 * BusNameHolder only keeps a connection that owns a name.
 */
#include "token_service.hpp"

#include <sdbus-c++/sdbus-c++.h>

#include <cstdint>

namespace vandrel::testing {

DeviceTokenService::DeviceTokenService(std::vector<TokenReply> script) : script_(std::move(script)) {
    connection_ = sdbus::createSystemBusConnection("io.mender.AuthenticationManager");
    object_ = sdbus::createObject(*connection_, "/io/mender/AuthenticationManager");
    // The vtable says "ss"; the scripted replies may break it, as a faulty service would.
    object_->registerMethod("io.mender.Authentication1", "GetJwtToken", "", {}, "ss", {"token", "server_url"},
                            [this](sdbus::MethodCall call) { answer(std::move(call)); });
    object_->finishRegistration();
    connection_->enterEventLoopAsync();
}

DeviceTokenService::~DeviceTokenService() {
    // The event loop stops first, so no handler runs while the held calls, the object and the
    // connection are released.
    connection_->leaveEventLoop();
    // The held calls refer to the connection.
    unanswered_.clear();
    object_.reset();
    connection_.reset();
}

void DeviceTokenService::answer(sdbus::MethodCall call) {
    // calls_ counts every call, so call n takes entry n or the last one: with three entries, the
    // fifth call gets the third.
    const int index = calls_++;
    const auto& reply =
        script_.empty() ? TokenReply{}
                        : script_[std::min<std::size_t>(static_cast<std::size_t>(index), script_.size() - 1)];
    switch (reply.kind) {
        case TokenReply::Kind::Texts: {
            auto message = call.createReply();
            message << reply.first << reply.second;
            message.send();
            break;
        }
        case TokenReply::Kind::OneText: {
            auto message = call.createReply();
            message << reply.first;
            message.send();
            break;
        }
        case TokenReply::Kind::NumberThenText: {
            auto message = call.createReply();
            // A number first breaks the declared "ss" reply.
            message << std::int32_t{7} << reply.first;
            message.send();
            break;
        }
        case TokenReply::Kind::Error:
            call.createErrorReply(sdbus::Error(reply.first, reply.second)).send();
            break;
        case TokenReply::Kind::Never: {
            std::lock_guard lock(unanswered_mutex_);
            unanswered_.push_back(std::make_unique<sdbus::MethodCall>(std::move(call)));
            break;
        }
    }
}

BusNameHolder::BusNameHolder(const std::string& name) : connection_(sdbus::createSystemBusConnection(name)) {}

BusNameHolder::~BusNameHolder() = default;

}  // namespace vandrel::testing
