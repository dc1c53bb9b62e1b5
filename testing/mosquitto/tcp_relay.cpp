/*
 * Relays bytes unchanged between loopback clients and one server port, keeping each client's first
 * kKeptBytes. The constructor binds a kernel-chosen port and starts run() on a thread; run polls a
 * wake-up pipe, the listener and a client/server socket pair per link, with no timeout. Sockets
 * stay blocking, and each chunk received is sent in full to the other side before the loop goes
 * on. The destructor writes to the pipe, which makes run return, then joins and closes everything;
 * `kept_` is shared with callers under `mutex_`.
 */
#include "tcp_relay.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace vandrel::testing {

namespace {

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

// Writes all of it; false when the peer is gone.
bool write_all(int fd, const char* data, std::size_t size) {
    // send may take only part of the data, so the loop advances past what was written until
    // nothing is left.
    while (size > 0) {
        const auto written = ::send(fd, data, size, MSG_NOSIGNAL);
        // Zero or a negative result ends the copy; MSG_NOSIGNAL makes a closed peer an error
        // return instead of SIGPIPE.
        if (written <= 0) {
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

}  // namespace

TcpRelay::TcpRelay(std::uint16_t server_port) : server_port_(server_port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto addr = loopback(0);
    socklen_t length = sizeof(addr);
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &length) != 0 ||
        ::pipe2(wake_, O_CLOEXEC) != 0) {
        throw std::runtime_error("cannot set up the TCP relay");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
}

TcpRelay::~TcpRelay() {
    // A full pipe already holds a wake-up, so a failed write loses nothing.
    [[maybe_unused]] const auto written = ::write(wake_[1], "x", 1);
    thread_.join();
    for (const auto& link : links_) {
        ::close(link.client);
        ::close(link.server);
    }
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

std::vector<std::string> TcpRelay::client_bytes() const {
    std::lock_guard lock(mutex_);
    return kept_;
}

void TcpRelay::run() {
    char buffer[16384];
    for (;;) {
        std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
        for (const auto& link : links_) {
            fds.push_back({link.client, POLLIN, 0});
            fds.push_back({link.server, POLLIN, 0});
        }
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            continue;
        }
        // Any event on the pipe, including an error, ends the loop; the destructor is the only
        // writer.
        if (fds[0].revents != 0) {
            return;
        }
        if ((fds[1].revents & POLLIN) != 0) {
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            auto addr = loopback(server_port_);
            if (client >= 0 && server >= 0 &&
                ::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
                std::lock_guard lock(mutex_);
                // The link's index is the position its `kept_` entry gets on the next line.
                links_.push_back(Link{client, server, kept_.size()});
                kept_.emplace_back();
            } else {
                ::close(client);
                ::close(server);
            }
        }
        // Either end closing or failing ends the link; a link that ends is taken out after this round.
        // A link accepted in this round was not polled yet.
        std::vector<std::size_t> ended;
        // Counts only the pairs that were polled, so a link accepted just above waits for the next
        // round.
        for (std::size_t i = 0; i < (fds.size() - 2) / 2; ++i) {
            const auto& link = links_[i];
            const auto& from_client = fds[2 + 2 * i];
            const auto& from_server = fds[3 + 2 * i];
            bool open = true;
            if (from_client.revents != 0) {
                const auto n = ::recv(link.client, buffer, sizeof(buffer), 0);
                if (n > 0) {
                    std::lock_guard lock(mutex_);
                    auto& kept = kept_[link.index];
                    // kept never exceeds kKeptBytes, so the subtraction cannot wrap: with 4000
                    // kept and n = 500, 96 bytes are added.
                    kept.append(buffer, std::min(static_cast<std::size_t>(n), kKeptBytes - kept.size()));
                }
                // recv returning 0 means the peer closed; that, an error, or a failed forward ends
                // the link.
                open = n > 0 && write_all(link.server, buffer, static_cast<std::size_t>(n));
            }
            if (open && from_server.revents != 0) {
                const auto n = ::recv(link.server, buffer, sizeof(buffer), 0);
                open = n > 0 && write_all(link.client, buffer, static_cast<std::size_t>(n));
            }
            if (!open) {
                ended.push_back(i);
            }
        }
        // Indices in `ended` ascend, so erasing from the back keeps the earlier ones pointing at
        // the right links.
        for (auto it = ended.rbegin(); it != ended.rend(); ++it) {
            ::close(links_[*it].client);
            ::close(links_[*it].server);
            links_.erase(links_.begin() + static_cast<std::ptrdiff_t>(*it));
        }
    }
}

}  // namespace vandrel::testing
