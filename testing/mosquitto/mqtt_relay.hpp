#pragma once

// A plain-TCP relay between MQTT clients and a broker on 127.0.0.1 that misbehaves the way a broker, or the
// network in front of it, can: it stops reading from the clients (a stalled broker: the client's socket
// buffers fill and stay full), swallows the broker's PUBACK packets (a broker that never acknowledges a
// QoS 1 publish), and drops every connection. It also keeps the first bytes each client sent, so a test can
// read the packet a client opens its connection with. Each accepted client gets a connection of its own to
// the broker. It runs its own thread; every method may be called from any other thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vandrel::testing {

class MqttRelay {
  public:
    static constexpr std::size_t kKeptBytes = 4096;

    // Listens on a free port of 127.0.0.1 and relays to the broker's port there; throws std::runtime_error
    // when it cannot listen.
    explicit MqttRelay(std::uint16_t broker_port);
    ~MqttRelay();
    MqttRelay(const MqttRelay&) = delete;
    MqttRelay& operator=(const MqttRelay&) = delete;

    std::uint16_t port() const;

    // While stalled, nothing more is read from the clients; what they sent before still reaches the broker.
    void stall(bool stalled);
    // While on, PUBACK packets from the broker are dropped instead of passed on.
    void drop_pubacks(bool drop);
    // Closes every relayed connection, both sides; new ones are accepted as before.
    void close_connections();

    // Bytes read from the clients so far.
    std::size_t bytes_from_clients() const;
    std::size_t pubacks_dropped() const;
    std::size_t connection_count() const;
    // Per connection, in the order accepted: the first `kKeptBytes` the client sent.
    std::vector<std::string> client_bytes() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vandrel::testing
