#pragma once

// A TCP relay on 127.0.0.1 between a client under test and a server (the broker): it passes the bytes both
// ways unchanged and keeps the first bytes each client sent, so a test can read the packet a client opens its
// connection with.

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vandrel::testing {

class TcpRelay {
  public:
    static constexpr std::size_t kKeptBytes = 4096;

    explicit TcpRelay(std::uint16_t server_port);
    ~TcpRelay();
    TcpRelay(const TcpRelay&) = delete;
    TcpRelay& operator=(const TcpRelay&) = delete;

    std::uint16_t port() const { return port_; }
    // Per connection, in the order accepted: the first `kKeptBytes` the client sent.
    std::vector<std::string> client_bytes() const;

  private:
    struct Link {
        int client = -1;
        int server = -1;
        std::size_t index = 0;
    };

    void run();

    std::uint16_t server_port_;
    std::uint16_t port_ = 0;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    std::vector<Link> links_;
    mutable std::mutex mutex_;
    std::vector<std::string> kept_;
    std::thread thread_;
};

}  // namespace vandrel::testing
