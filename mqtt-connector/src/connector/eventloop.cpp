#include "connector/eventloop.hpp"

#include "async/timer.hpp"
#include "log/log.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace vandrel::mqtt {

namespace {

constexpr std::string_view kTarget = "mqtt_connector::connector::eventloop";

std::string flag(bool value) {
    return value ? "true" : "false";
}

void log_pkid(log::Level level, std::string_view message, int pkid) {
    log::write(level, kTarget, {{"mqtt.pkid", std::to_string(pkid)}}, fmt::runtime(message));
}

void report_received(const PacketReceived& packet) {
    switch (packet.kind) {
        case PacketReceived::Kind::SubAck:
            log_pkid(log::Level::Info, "Subscribed to topic", packet.pkid);
            break;
        case PacketReceived::Kind::UnsubAck:
            log_pkid(log::Level::Trace, "Unsubscribed from topic", packet.pkid);
            break;
        case PacketReceived::Kind::PubAck:
            log_pkid(log::Level::Trace, "Message successfully sent.", packet.pkid);
            break;
        case PacketReceived::Kind::PingResp:
            log::trace(kTarget, "Pong");
            break;
    }
}

void report_sent(const PacketSent& packet) {
    switch (packet.kind) {
        case PacketSent::Kind::Publish:
            log_pkid(log::Level::Trace, "Sending 'Publish' packet", packet.pkid);
            break;
        case PacketSent::Kind::Subscribe:
            log_pkid(log::Level::Trace, "Sending 'Subscribe' packet", packet.pkid);
            break;
        case PacketSent::Kind::PubAck:
            log_pkid(log::Level::Trace, "Sending 'PubAck' packet", packet.pkid);
            break;
        case PacketSent::Kind::PingReq:
            log::trace(kTarget, "Sending 'PingReq' packet");
            break;
        case PacketSent::Kind::Disconnect:
            log::trace(kTarget, "Sending 'Disconnect' packet");
            break;
    }
}

}  // namespace

std::string duration_debug(std::chrono::nanoseconds duration) {
    using namespace std::chrono;
    if (duration % seconds(1) == nanoseconds(0)) {
        return fmt::format("{}s", duration_cast<seconds>(duration).count());
    }
    if (duration % milliseconds(1) == nanoseconds(0)) {
        return fmt::format("{}ms", duration_cast<milliseconds>(duration).count());
    }
    if (duration % microseconds(1) == nanoseconds(0)) {
        return fmt::format("{}µs", duration_cast<microseconds>(duration).count());
    }
    return fmt::format("{}ns", duration.count());
}

boost::asio::awaitable<void> run_mqtt_event_loop(MqttEventLoop loop, async::UnboundedSender<ConnAck> connacks,
                                                 async::UnboundedSender<IncomingPublish> incoming,
                                                 async::WatchSender<bool> status,
                                                 async::CancellationToken token, MqttStackOptions options) {
    log::info(kTarget, "Start MQTT event loop");
    auto delay = options.reconnect_first_delay;
    for (;;) {
        auto polled = co_await loop.poll(token);
        if (!polled) {
            break;
        }
        if (auto* failure = std::get_if<ConnectionError>(&*polled)) {
            status.send(false);
            log::info(kTarget, "MQTT connection failed, reconnecting automatically in {}: {}",
                      duration_debug(delay), failure->text);
            // Unlike the delay itself, a shutdown does not wait for its end.
            if (!co_await async::sleep_for(token, delay)) {
                break;
            }
            delay = std::min(delay * 2, options.reconnect_max_delay);
            continue;
        }
        delay = options.reconnect_first_delay;
        auto& event = std::get<ClientEvent>(*polled);
        if (auto* connack = std::get_if<ConnAck>(&event)) {
            status.send(connack->reason_code == 0);
            log::write(log::Level::Debug, kTarget,
                       {{"session_present", flag(connack->session_present)},
                        {"return_code", connack_reason_name(connack->reason_code)}},
                       "Connection established.");
            if (auto sent = connacks.send(*connack); !sent) {
                log::error(kTarget, "Unable to process incoming event: {}", sent.error().to_string());
            }
        } else if (auto* publish = std::get_if<IncomingPublish>(&event)) {
            const auto pkid = publish->pkid;
            log_pkid(log::Level::Debug, "Received incoming message.", pkid);
            if (auto sent = incoming.send(std::move(*publish)); !sent) {
                log::write(log::Level::Error, kTarget, {{"mqtt.pkid", std::to_string(pkid)}},
                           "Unable to process incoming event: {}", sent.error().to_string());
            }
        } else if (auto* disconnect = std::get_if<Disconnect>(&event)) {
            status.send(false);
            log::warn(kTarget,
                      "Incoming MQTT 'Disconnect' packet: Disconnect {{ reason_code: {}, properties: None }}",
                      disconnect->reason_code);
        } else if (auto* received = std::get_if<PacketReceived>(&event)) {
            report_received(*received);
        } else {
            report_sent(std::get<PacketSent>(event));
        }
    }
    status.send(false);
    log::info(kTarget, "Stop execution of MQTT events, cancellation token received.");
}

}  // namespace vandrel::mqtt
