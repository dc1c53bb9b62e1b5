/*
 * Wraps the mosquitto client behind `MqttSession`. `create` configures one MQTT 5 client and
 * registers static callbacks that write into the shared `Impl`; the caller then drives it through
 * `connect`, `read`, `write` and `misc`. The callbacks turn library activity into `ClientEvent`s
 * queued in `Impl::events`, which `take_events` drains, and they parse the library's log lines for
 * packets it reports nowhere else. Each publish's weight is tracked by packet identifier until the
 * library lets go of it, then summed into `released` for `take_released`. A lost connection's
 * cause waits in `loss_reason` until the next failing status reports it.
 */
#include "connector/mqtt_client.hpp"

#include "connector/tls_context.hpp"

#include <fmt/format.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string_view>

namespace vandrel::mqtt {

namespace {

// Length of an MQTT variable byte integer, which carries seven bits per byte: 127 gives 1, 128
// gives 2, 16384 gives 3.
std::size_t varint_length(std::size_t value) {
    std::size_t length = 1;
    while (value >= 128) {
        value /= 128;
        ++length;
    }
    return length;
}

// Takes over a string the library allocated for the caller.
std::string take_string(char* text) {
    std::string out = text != nullptr ? std::string(text) : std::string();
    // `std::free` does nothing on null, so a missing string simply yields an empty one.
    std::free(text);
    return out;
}

// Reads the properties of a received publish and adds up their encoded length.
PublishProperties read_properties(const mosquitto_property* list, std::size_t& encoded) {
    PublishProperties out;
    // The sums follow MQTT 5 property encoding: one identifier byte plus the value. A byte
    // property counts 2, a four-byte integer 5, a two-byte integer 3, a string or binary 3 plus
    // its length (two-byte length prefix), and a string pair 5 plus both lengths.
    encoded = 0;
    for (const mosquitto_property* p = list; p != nullptr; p = mosquitto_property_next(p)) {
        const int id = mosquitto_property_identifier(p);
        switch (id) {
            case MQTT_PROP_PAYLOAD_FORMAT_INDICATOR: {
                std::uint8_t value = 0;
                mosquitto_property_read_byte(p, id, &value, false);
                out.payload_format_indicator = value;
                encoded += 2;
                break;
            }
            case MQTT_PROP_MESSAGE_EXPIRY_INTERVAL: {
                std::uint32_t value = 0;
                mosquitto_property_read_int32(p, id, &value, false);
                out.message_expiry_interval = value;
                encoded += 5;
                break;
            }
            case MQTT_PROP_CONTENT_TYPE:
            case MQTT_PROP_RESPONSE_TOPIC: {
                char* value = nullptr;
                mosquitto_property_read_string(p, id, &value, false);
                auto text = take_string(value);
                encoded += 3 + text.size();
                (id == MQTT_PROP_CONTENT_TYPE ? out.content_type : out.response_topic) = std::move(text);
                break;
            }
            case MQTT_PROP_CORRELATION_DATA: {
                void* value = nullptr;
                std::uint16_t length = 0;
                mosquitto_property_read_binary(p, id, &value, &length, false);
                out.correlation_data = std::string(static_cast<const char*>(value), length);
                std::free(value);
                encoded += 3 + length;
                break;
            }
            // A publish may carry several subscription identifiers, so each one is appended. Id
            // 200 needs a two-byte varint and counts 1 + 2 = 3.
            case MQTT_PROP_SUBSCRIPTION_IDENTIFIER: {
                std::uint32_t value = 0;
                mosquitto_property_read_varint(p, id, &value, false);
                out.subscription_identifiers.push_back(value);
                encoded += 1 + varint_length(value);
                break;
            }
            case MQTT_PROP_TOPIC_ALIAS: {
                std::uint16_t value = 0;
                mosquitto_property_read_int16(p, id, &value, false);
                out.topic_alias = value;
                encoded += 3;
                break;
            }
            case MQTT_PROP_USER_PROPERTY: {
                char* name = nullptr;
                char* value = nullptr;
                mosquitto_property_read_string_pair(p, id, &name, &value, false);
                auto pair = std::make_pair(take_string(name), take_string(value));
                encoded += 5 + pair.first.size() + pair.second.size();
                out.user_properties.push_back(std::move(pair));
                break;
            }
            // Any other property is neither kept nor counted in `encoded`.
            default:
                break;
        }
    }
    return out;
}

// Reads the integer that follows the first `marker`. `atoi` stops at the first non-digit and gives
// 0 when no digit follows. For example, a marker followed by "12, ..." yields 12.
std::optional<int> number_after(std::string_view text, std::string_view marker) {
    auto at = text.find(marker);
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    return std::atoi(std::string(text.substr(at + marker.size())).c_str());
}

}  // namespace

// The state the static callbacks reach through the user-data pointer given to `mosquitto_new`. The
// destructor frees the client, so callbacks never outlive it.
struct MqttSession::Impl {
    mosquitto* mosq = nullptr;
    ClientOptions options;
    // Chooses between a first `mosquitto_connect_bind_v5` with the options and
    // `mosquitto_reconnect`, which reuses the earlier settings.
    bool ever_connected = false;
    std::deque<ClientEvent> events;
    // Why the connection ended, when the library's return code does not say it.
    std::optional<std::string> loss_reason;
    // The publishes the library holds, with the weight the caller counts for each. It reports a written
    // QoS 0 publish and an acknowledged QoS 1 publish through the same callback, with packet identifiers
    // from one counter; QoS 0 publishes are written in the order they were queued.
    std::deque<std::pair<int, std::size_t>> unwritten;
    // QoS 1 publishes keyed by packet identifier, held until `on_publish` reports their PUBACK.
    std::map<int, std::size_t> unacknowledged;
    // Weight released since the last `take_released`.
    std::size_t released = 0;
    // The QoS 0 publish being handed over: the library may write it, and report it, before it returns.
    const int* publishing_mid = nullptr;
    // Set by `on_publish` when the QoS 0 publish being handed over is reported before
    // `mosquitto_publish_v5` returns. `publish` then releases its weight at once instead of
    // queuing it in `unwritten`.
    bool written_at_once = false;

    ~Impl() {
        if (mosq != nullptr) {
            mosquitto_destroy(mosq);
        }
    }

    // Success requires both a success code and a still-open socket. Otherwise a stored
    // `loss_reason` wins and is cleared, so it is reported once. `MOSQ_ERR_ERRNO` uses errno. A
    // success code with no socket means the library closed the connection without an error.
    SessionStatus status(int rc) {
        if (rc == MOSQ_ERR_SUCCESS && mosquitto_socket(mosq) != -1) {
            return {};
        }
        if (loss_reason) {
            return MqttConnectorError::connection(*std::exchange(loss_reason, std::nullopt));
        }
        if (rc == MOSQ_ERR_ERRNO) {
            return MqttConnectorError::connection(std::strerror(errno));
        }
        if (rc == MOSQ_ERR_SUCCESS) {
            return MqttConnectorError::connection("connection closed");
        }
        return MqttConnectorError::connection(mosquitto_strerror(rc));
    }

    // Recovers the `Impl` from the user data registered in `create`.
    static Impl& of(void* obj) { return *static_cast<Impl*>(obj); }

    // `rc` is the CONNACK reason code, and bit 0 of `flags` is its session-present flag. A refusal
    // only records `loss_reason`, which a following failing status reports.
    static void on_connect(mosquitto* /*mosq*/, void* obj, int rc, int flags, const mosquitto_property*) {
        auto& self = of(obj);
        if (rc == 0) {
            self.events.emplace_back(ConnAck{(flags & 1) != 0, 0});
        } else {
            // A refusal is a failed attempt, not an event.
            self.loss_reason = "connection refused: " + connack_reason_name(rc);
        }
    }

    static void on_message(mosquitto* /*mosq*/, void* obj, const mosquitto_message* message,
                           const mosquitto_property* props) {
        auto& self = of(obj);
        std::size_t properties_length = 0;
        auto properties = read_properties(props, properties_length);
        const std::size_t topic_length = message->topic != nullptr ? std::strlen(message->topic) : 0;
        // Rebuilds the PUBLISH size to enforce `max_incoming_packet`. The remaining length is a
        // 2-byte topic length, the topic, a 2-byte packet id when QoS > 0, the properties-length
        // varint, the properties and the payload. Example: a 10-byte topic at QoS 1 with no
        // properties and a 100-byte payload gives 2+10+2+1+0+100 = 115, and the packet is 1+1+115
        // = 117.
        const std::size_t remaining = 2 + topic_length + (message->qos > 0 ? 2 : 0) +
                                      varint_length(properties_length) + properties_length +
                                      static_cast<std::size_t>(message->payloadlen);
        const std::size_t packet = 1 + varint_length(remaining) + remaining;
        // An oversized publish ends the connection and never becomes an event.
        if (packet > self.options.max_incoming_packet) {
            self.abort(fmt::format("incoming packet of {} bytes exceeds the limit of {} bytes", packet,
                                   self.options.max_incoming_packet));
            return;
        }
        IncomingPublish publish;
        publish.topic.assign(message->topic != nullptr ? message->topic : "", topic_length);
        publish.payload.assign(static_cast<const char*>(message->payload),
                               static_cast<std::size_t>(message->payloadlen));
        // Only QoS > 0 publishes have a packet identifier; 0 stands for none.
        publish.pkid = message->qos > 0 ? static_cast<std::uint16_t>(message->mid) : 0;
        publish.qos = message->qos;
        publish.retain = message->retain;
        // Without properties, `publish.properties` is left at its default.
        if (props != nullptr) {
            publish.properties = std::move(properties);
        }
        self.events.emplace_back(std::move(publish));
    }

    // A PUBACK with an error reason code ends the publish for the library too: it is not sent again.
    static void on_publish(mosquitto* /*mosq*/, void* obj, int mid, int /*reason*/,
                           const mosquitto_property*) {
        auto& self = of(obj);
        // Looks the identifier up in three places, in order. First, a queued QoS 0 publish that
        // has now been written. Second, the QoS 0 publish still being handed over inside
        // `publish`, which is only flagged because `publish` settles its weight. Third, a QoS 1
        // publish now acknowledged, which also becomes a PubAck event. An identifier found in none
        // of them is ignored.
        auto written = std::find_if(self.unwritten.begin(), self.unwritten.end(),
                                    [mid](const auto& entry) { return entry.first == mid; });
        if (written != self.unwritten.end()) {
            self.released += written->second;
            self.unwritten.erase(written);
        } else if (self.publishing_mid != nullptr && *self.publishing_mid == mid) {
            self.written_at_once = true;
        } else if (auto acknowledged = self.unacknowledged.find(mid);
                   acknowledged != self.unacknowledged.end()) {
            self.released += acknowledged->second;
            self.unacknowledged.erase(acknowledged);
            self.events.emplace_back(PacketReceived{PacketReceived::Kind::PubAck, mid});
        }
    }

    // Every unwritten QoS 0 publish is gone with the connection that was to carry it.
    void drop_unwritten() {
        // Called by `connect` before every attempt. The weights are released since the library no
        // longer holds these publishes.
        for (const auto& entry : unwritten) {
            released += entry.second;
        }
        unwritten.clear();
    }

    static void on_subscribe(mosquitto* /*mosq*/, void* obj, int mid, int /*count*/, const int* /*granted*/,
                             const mosquitto_property*) {
        // Granted QoS values are not inspected. Every SUBACK becomes a SubAck event carrying the
        // subscribe's identifier.
        of(obj).events.emplace_back(PacketReceived{PacketReceived::Kind::SubAck, mid});
    }

    // The library reports pings, its own acknowledgements and a broker's DISCONNECT only in its log.
    static void on_log(mosquitto* /*mosq*/, void* obj, int /*level*/, const char* text) {
        auto& self = of(obj);
        std::string_view line(text != nullptr ? text : "");
        // Matches fixed substrings of each log line, and the first match wins. A DISCONNECT also
        // records `loss_reason`, so the next failing status names the broker as the cause.
        if (line.find(" sending PINGREQ") != std::string_view::npos) {
            self.events.emplace_back(PacketSent{PacketSent::Kind::PingReq, 0});
        } else if (line.find(" received PINGRESP") != std::string_view::npos) {
            self.events.emplace_back(PacketReceived{PacketReceived::Kind::PingResp, 0});
        } else if (auto mid = number_after(line, " sending PUBACK (m")) {
            self.events.emplace_back(PacketSent{PacketSent::Kind::PubAck, *mid});
        } else if (auto code = number_after(line, "Received DISCONNECT (")) {
            self.events.emplace_back(Disconnect{*code});
            self.loss_reason = "connection closed by the broker";
        }
    }

    void abort(std::string reason) {
        const int fd = mosquitto_socket(mosq);
        // Without a socket there is nothing to end, and the reason is not kept.
        if (fd == -1) {
            return;
        }
        loss_reason = std::move(reason);
        // Only shut down: the library closes its socket itself when it sees the end.
        ::shutdown(fd, SHUT_RDWR);
    }
};

boost::system::result<std::shared_ptr<MqttSession>, MqttConnectorError> MqttSession::create(
    const ClientOptions& options) {
    static std::once_flag init;
    // Initialises the library once per process, however many sessions are created.
    std::call_once(init, [] { mosquitto_lib_init(); });

    if (options.keep_alive < kMinKeepAliveSecs) {
        return MqttConnectorError::keep_alive_refused(options.keep_alive, kMinKeepAliveSecs);
    }
    auto impl = std::make_unique<Impl>();
    impl->options = options;
    // A persistent session needs a client id; without one the library picks one and starts clean.
    const bool has_id = !options.client_id.empty();
    // The second argument is clean_session: a given id keeps its session, while no id asks for a
    // clean one. `impl.get()` becomes the callback user data and stays valid, because the
    // unique_ptr is moved into the session without relocating the `Impl`.
    impl->mosq = mosquitto_new(has_id ? options.client_id.c_str() : nullptr, !has_id, impl.get());
    if (impl->mosq == nullptr) {
        return MqttConnectorError::client_library(std::strerror(errno));
    }
    // MQTT 5 must be chosen before connecting, and the v5 callbacks below depend on it.
    mosquitto_int_option(impl->mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    // The protocol's default, so the broker applies no limit of ours.
    mosquitto_int_option(impl->mosq, MOSQ_OPT_RECEIVE_MAXIMUM, 65535);
    // Disables Nagle's algorithm so small packets such as PUBACKs leave at once.
    mosquitto_int_option(impl->mosq, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_username_pw_set(impl->mosq, options.user.c_str(), options.password.c_str());
    if (options.tls) {
        auto context = make_tls_context(*options.tls, options.host);
        if (!context) {
            // On failure the half-built client is freed by `Impl`'s destructor when `impl` goes
            // out of scope.
            return context.error();
        }
        // The library takes its own reference; the context is complete, so none of its defaults are added.
        mosquitto_void_option(impl->mosq, MOSQ_OPT_SSL_CTX, context->get());
        mosquitto_int_option(impl->mosq, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0);
    }
    // The v5 callbacks are used so that properties and reason codes reach the handlers.
    mosquitto_connect_v5_callback_set(impl->mosq, &Impl::on_connect);
    mosquitto_message_v5_callback_set(impl->mosq, &Impl::on_message);
    mosquitto_publish_v5_callback_set(impl->mosq, &Impl::on_publish);
    mosquitto_subscribe_v5_callback_set(impl->mosq, &Impl::on_subscribe);
    mosquitto_log_callback_set(impl->mosq, &Impl::on_log);
    // The constructor is private, which is why `make_shared` cannot be used here.
    return std::shared_ptr<MqttSession>(new MqttSession(std::move(impl)));
}

MqttSession::MqttSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MqttSession::~MqttSession() = default;

SessionStatus MqttSession::connect() {
    // A reason left over from the previous connection must not be reported for this one.
    impl_->loss_reason.reset();
    // The library clears its packet queue before it connects anew.
    impl_->drop_unwritten();
    int rc = MOSQ_ERR_SUCCESS;
    if (!impl_->ever_connected) {
        rc = mosquitto_connect_bind_v5(impl_->mosq, impl_->options.host.c_str(), impl_->options.port,
                                       impl_->options.keep_alive, nullptr, nullptr);
    } else {
        rc = mosquitto_reconnect(impl_->mosq);
    }
    // `ever_connected` is set only on success, so a failed first attempt is retried with the full
    // options.
    if (rc == MOSQ_ERR_SUCCESS) {
        impl_->ever_connected = true;
    }
    // errno is read right away, before another call can change it.
    if (rc == MOSQ_ERR_ERRNO) {
        return MqttConnectorError::connection(std::strerror(errno));
    }
    if (rc == MOSQ_ERR_EAI) {
        return MqttConnectorError::connection("name resolution failed");
    }
    // Even a success code fails here when no socket is open.
    return impl_->status(rc);
}

bool MqttSession::connected() const {
    return mosquitto_socket(impl_->mosq) != -1;
}

int MqttSession::socket() const {
    return mosquitto_socket(impl_->mosq);
}

bool MqttSession::want_write() const {
    return mosquitto_want_write(impl_->mosq);
}

SessionStatus MqttSession::read() {
    // Events caused by the read arrive through the callbacks into `events`.
    return impl_->status(mosquitto_loop_read(impl_->mosq, 1));
}

SessionStatus MqttSession::write() {
    return impl_->status(mosquitto_loop_write(impl_->mosq, 1));
}

SessionStatus MqttSession::misc() {
    return impl_->status(mosquitto_loop_misc(impl_->mosq));
}

std::chrono::seconds MqttSession::keep_alive() const {
    return std::chrono::seconds(impl_->options.keep_alive);
}

SessionStatus MqttSession::publish(const std::string& topic, const std::string& payload, int qos,
                                   const std::optional<std::string>& correlation_data, std::size_t weight,
                                   int& pkid) {
    mosquitto_property* props = nullptr;
    // The correlation data travels as an MQTT 5 property list, which is freed once the call
    // returns.
    if (correlation_data) {
        mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA, correlation_data->data(),
                                      static_cast<std::uint16_t>(correlation_data->size()));
    }
    pkid = 0;
    // For QoS 0, `on_publish` may fire inside `mosquitto_publish_v5` after `pkid` is filled.
    // Pointing at `pkid` lets it recognise that identifier.
    impl_->publishing_mid = qos == 0 ? &pkid : nullptr;
    impl_->written_at_once = false;
    const int rc = mosquitto_publish_v5(impl_->mosq, &pkid, topic.c_str(), static_cast<int>(payload.size()),
                                        payload.data(), qos, false, props);
    impl_->publishing_mid = nullptr;
    mosquitto_property_free_all(&props);
    // A write that fails on a broken connection leaves the publish queued in the library.
    const bool held = pkid != 0 && !impl_->written_at_once &&
                      (rc == MOSQ_ERR_SUCCESS || rc == MOSQ_ERR_ERRNO || rc == MOSQ_ERR_CONN_LOST);
    if (!held) {
        impl_->released += weight;
    } else if (qos == 0) {
        impl_->unwritten.emplace_back(pkid, weight);
    } else {
        impl_->unacknowledged[pkid] += weight;
    }
    // Even a failed call has already settled its weight above. Only a success records a Publish
    // event, with id 0 for QoS 0.
    if (rc != MOSQ_ERR_SUCCESS) {
        return MqttConnectorError::connection(mosquitto_strerror(rc));
    }
    impl_->events.emplace_back(PacketSent{PacketSent::Kind::Publish, qos > 0 ? pkid : 0});
    return {};
}

SessionStatus MqttSession::subscribe(const std::string& filter, int qos, int& pkid) {
    pkid = 0;
    // No MQTT 5 subscription options are set. The SUBACK returns through `on_subscribe` carrying
    // this `pkid`.
    const int rc = mosquitto_subscribe_v5(impl_->mosq, &pkid, filter.c_str(), qos, 0, nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
        return MqttConnectorError::connection(mosquitto_strerror(rc));
    }
    impl_->events.emplace_back(PacketSent{PacketSent::Kind::Subscribe, pkid});
    return {};
}

void MqttSession::abort(std::string reason) {
    impl_->abort(std::move(reason));
}

std::deque<ClientEvent> MqttSession::take_events() {
    // Hands over the whole queue and leaves an empty one.
    return std::exchange(impl_->events, {});
}

std::size_t MqttSession::take_released() {
    // Returns the accumulated weight and resets it to zero.
    return std::exchange(impl_->released, 0);
}

}  // namespace vandrel::mqtt
