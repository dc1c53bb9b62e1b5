#pragma once

// The one place that knows the MQTT client library. `MqttSession` is one MQTT 5 client (one client id, its
// protocol state kept across reconnects) that does no waiting of its own: the stack's event loop watches its
// socket and calls `read`, `write` and `misc` when the socket is ready or a keep-alive is due. Only `connect`
// blocks (name resolution, TCP connect), so it runs off the runtime's threads.
//
// A session is used by one task at a time. Its socket belongs to the library: whoever watches it must never
// close it.

#include "config.hpp"
#include "connector/error.hpp"
#include "connector/packets.hpp"

#include <boost/system/result.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

namespace vandrel::mqtt {

struct ClientOptions {
    std::string host;
    std::uint16_t port = 0;
    std::string client_id;
    std::string user;
    std::string password;
    std::uint16_t keep_alive = kMqttKeepAliveSecs;
    // TLS 1.2 or 1.3 with these anchors and the host name checked; plain TCP when absent.
    std::optional<TrustStore> tls;
    // A larger packet from the broker ends the connection; it is never announced to the broker.
    std::size_t max_incoming_packet = 10240;
};

// Success, or a `Connection` error.
using SessionStatus = boost::system::result<void, MqttConnectorError>;

class MqttSession {
  public:
    // Fails when the options are refused (a keep-alive under 5 s, an unusable trust store) or the library
    // cannot create a client.
    static boost::system::result<std::shared_ptr<MqttSession>, MqttConnectorError> create(
        const ClientOptions& options);
    ~MqttSession();
    MqttSession(const MqttSession&) = delete;
    MqttSession& operator=(const MqttSession&) = delete;

    // Blocks for name resolution and the TCP connect, then queues CONNECT; the TLS handshake and the
    // CONNACK follow through `read` and `write`.
    SessionStatus connect();
    bool connected() const;
    // -1 when there is no connection.
    int socket() const;
    bool want_write() const;

    // Each fails once the connection is gone; the library has then closed the socket.
    SessionStatus read();
    SessionStatus write();
    // Keep-alive pings and the check for a broker that stopped answering. It has work only once `keep_alive`
    // has passed since the last packet written or the last packet read.
    SessionStatus misc();
    std::chrono::seconds keep_alive() const;

    // Queue a publish or a subscription on the open connection (written at once as far as the socket takes
    // it); `pkid` receives the packet identifier.
    //
    // The library keeps its own copy of a publish until it has written it (QoS 0) or the broker has
    // acknowledged it (QoS 1); a QoS 1 publish stays across reconnects and is sent again, a QoS 0 publish
    // not yet written is dropped by the next connect. `weight` is what the caller counts for the publish; it
    // comes back through `take_released` once the library holds the publish no more (at once when it never
    // took it).
    SessionStatus publish(const std::string& topic, const std::string& payload, int qos,
                          const std::optional<std::string>& correlation_data, std::size_t weight, int& pkid);
    SessionStatus subscribe(const std::string& filter, int qos, int& pkid);

    // Ends the connection without a DISCONNECT: the next `read` reports the loss.
    void abort(std::string reason);

    // What happened during the last calls, oldest first.
    std::deque<ClientEvent> take_events();
    // The weight of the publishes let go of since the last call.
    std::size_t take_released();

    struct Impl;

  private:
    explicit MqttSession(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace vandrel::mqtt
