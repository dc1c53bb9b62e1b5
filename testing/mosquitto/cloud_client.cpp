#include "cloud_client.hpp"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

namespace vandrel::testing {

struct CloudClient::Callbacks {
    static CloudClient& of(void* obj) { return *static_cast<CloudClient*>(obj); }

    static void on_connect(mosquitto*, void* obj, int rc, int, const mosquitto_property*) {
        auto& self = of(obj);
        std::lock_guard lock(self.mutex_);
        self.last_connack_ = rc;
        self.connected_ = rc == 0;
        self.changed_.notify_all();
    }

    static void on_ack(mosquitto*, void* obj, int mid) {
        auto& self = of(obj);
        std::lock_guard lock(self.mutex_);
        self.acked_.push_back(mid);
        self.changed_.notify_all();
    }

    static void on_publish(mosquitto* m, void* obj, int mid, int, const mosquitto_property*) {
        on_ack(m, obj, mid);
    }

    static void on_subscribe(mosquitto* m, void* obj, int mid, int, const int*, const mosquitto_property*) {
        on_ack(m, obj, mid);
    }

    static void on_message(mosquitto*, void* obj, const mosquitto_message* message,
                           const mosquitto_property* props) {
        auto& self = of(obj);
        ReceivedMessage received;
        received.topic = message->topic;
        received.payload.assign(static_cast<const char*>(message->payload),
                                static_cast<std::size_t>(message->payloadlen));
        received.qos = message->qos;
        received.retain = message->retain;
        for (const mosquitto_property* p = props; p != nullptr; p = mosquitto_property_next(p)) {
            ++received.property_count;
            const int id = mosquitto_property_identifier(p);
            if (id == MQTT_PROP_CORRELATION_DATA) {
                void* value = nullptr;
                std::uint16_t length = 0;
                mosquitto_property_read_binary(p, id, &value, &length, false);
                received.correlation_data = std::string(static_cast<const char*>(value), length);
                std::free(value);
            } else if (id == MQTT_PROP_RESPONSE_TOPIC) {
                char* value = nullptr;
                mosquitto_property_read_string(p, id, &value, false);
                received.response_topic = std::string(value);
                std::free(value);
            }
        }
        std::function<void(const ReceivedMessage&)> handler;
        {
            std::lock_guard lock(self.mutex_);
            self.messages_.push_back(received);
            handler = self.handler_;
            self.changed_.notify_all();
        }
        if (handler) {
            handler(received);
        }
    }
};

CloudClient::CloudClient(std::uint16_t port, std::string user, std::string password, std::string client_id)
    : port_(port) {
    mosquitto_lib_init();
    mosq_ = mosquitto_new(client_id.c_str(), true, this);
    if (mosq_ == nullptr) {
        throw std::runtime_error("cannot create the cloud client");
    }
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_username_pw_set(mosq_, user.c_str(), password.c_str());
    mosquitto_connect_v5_callback_set(mosq_, &Callbacks::on_connect);
    mosquitto_publish_v5_callback_set(mosq_, &Callbacks::on_publish);
    mosquitto_subscribe_v5_callback_set(mosq_, &Callbacks::on_subscribe);
    mosquitto_message_v5_callback_set(mosq_, &Callbacks::on_message);
}

CloudClient::~CloudClient() {
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, true);
    mosquitto_destroy(mosq_);
}

bool CloudClient::wait(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, done);
}

bool CloudClient::connect(std::chrono::milliseconds timeout) {
    if (mosquitto_connect_bind_v5(mosq_, "127.0.0.1", port_, 30, nullptr, nullptr) != MOSQ_ERR_SUCCESS) {
        return false;
    }
    mosquitto_loop_start(mosq_);
    return wait([this] { return connected_; }, timeout);
}

bool CloudClient::subscribe(const std::string& filter, int qos, std::chrono::milliseconds timeout) {
    int mid = 0;
    if (mosquitto_subscribe_v5(mosq_, &mid, filter.c_str(), qos, 0, nullptr) != MOSQ_ERR_SUCCESS) {
        return false;
    }
    return wait([this, mid] { return std::count(acked_.begin(), acked_.end(), mid) > 0; }, timeout);
}

bool CloudClient::publish(const std::string& topic, const std::string& payload, int qos,
                          const CommandProperties& properties, std::chrono::milliseconds timeout) {
    mosquitto_property* props = nullptr;
    if (properties.response_topic) {
        mosquitto_property_add_string(&props, MQTT_PROP_RESPONSE_TOPIC, properties.response_topic->c_str());
    }
    if (properties.correlation_data) {
        mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA, properties.correlation_data->data(),
                                      static_cast<std::uint16_t>(properties.correlation_data->size()));
    }
    int mid = 0;
    const int rc = mosquitto_publish_v5(mosq_, &mid, topic.c_str(), static_cast<int>(payload.size()),
                                        payload.data(), qos, false, props);
    mosquitto_property_free_all(&props);
    if (rc != MOSQ_ERR_SUCCESS) {
        return false;
    }
    return wait([this, mid] { return std::count(acked_.begin(), acked_.end(), mid) > 0; }, timeout);
}

void CloudClient::publish_now(const std::string& topic, const std::string& payload, int qos,
                              const std::optional<std::string>& correlation_data) {
    mosquitto_property* props = nullptr;
    if (correlation_data) {
        mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA, correlation_data->data(),
                                      static_cast<std::uint16_t>(correlation_data->size()));
    }
    mosquitto_publish_v5(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), qos,
                         false, props);
    mosquitto_property_free_all(&props);
}

std::vector<ReceivedMessage> CloudClient::messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
}

std::optional<ReceivedMessage> CloudClient::wait_for(const std::function<bool(const ReceivedMessage&)>& match,
                                                     std::size_t nth, std::chrono::milliseconds timeout) {
    std::optional<ReceivedMessage> found;
    wait(
        [&] {
            std::size_t seen = 0;
            for (const auto& message : messages_) {
                if (match(message) && seen++ == nth) {
                    found = message;
                    return true;
                }
            }
            return false;
        },
        timeout);
    return found;
}

std::optional<ReceivedMessage> CloudClient::wait_for_topic(const std::string& topic, std::size_t nth,
                                                           std::chrono::milliseconds timeout) {
    return wait_for([&](const ReceivedMessage& m) { return m.topic == topic; }, nth, timeout);
}

void CloudClient::on_message(std::function<void(const ReceivedMessage&)> handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

void CloudClient::clear() {
    std::lock_guard lock(mutex_);
    messages_.clear();
}

}  // namespace vandrel::testing
