#pragma once

// A real mosquitto broker for tests and benchmarks: started on free ports of 127.0.0.1 with a password
// file, optionally a TLS listener whose certificate comes from a throw-away CA made with openssl, and stopped
// (or killed and started again on the same ports) on demand. Everything lives in a temporary directory that
// goes with the object.

#include "bounded_wait.hpp"
#include "child_process.hpp"
#include "temp_directory.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vandrel::testing {

struct BrokerOptions {
    std::vector<std::pair<std::string, std::string>> users = {{"device-user", "device-secret"},
                                                              {"cloud", "cloud-secret"}};
    bool tls = false;
    // The names the server certificate is valid for.
    std::string certificate_host = "localhost";
};

class MosquittoBroker {
  public:
    explicit MosquittoBroker(BrokerOptions options = {});
    ~MosquittoBroker();
    MosquittoBroker(const MosquittoBroker&) = delete;
    MosquittoBroker& operator=(const MosquittoBroker&) = delete;

    // Starts the broker and waits until it accepts connections; throws std::runtime_error when it does not.
    void start();
    // SIGTERM, then waits for the process.
    void stop();
    // SIGKILL: no goodbye to the clients.
    void kill();
    // SIGSTOP and SIGCONT: a broker that keeps its connections open but reads and answers nothing.
    void pause();
    void resume();
    bool running() const { return process_.has_value(); }

    std::uint16_t port() const { return port_; }
    std::uint16_t tls_port() const { return tls_port_; }
    // The CA certificate that signed the server certificate (PEM file), for SSL_CERT_FILE.
    const std::string& ca_file() const { return ca_file_; }
    const std::string& dir() const { return dir_; }
    // The broker's own log.
    std::string log() const;

  private:
    void make_certificates();
    void write_config();
    // Starts the process; false when it did not come up (and is gone).
    bool launch();

    BrokerOptions options_;
    TempDir scratch_;
    std::string dir_;
    std::string ca_file_;
    std::uint16_t port_ = 0;
    std::uint16_t tls_port_ = 0;
    std::optional<ChildProcess> process_;
    bool started_once_ = false;
};

// A free TCP port of 127.0.0.1 at the moment of asking.
std::uint16_t free_port();
// True once something accepts TCP connections on 127.0.0.1:port, within the timeout.
bool wait_for_port(std::uint16_t port, std::chrono::milliseconds timeout);

}  // namespace vandrel::testing
