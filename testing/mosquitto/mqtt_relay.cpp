/*
 * Relays MQTT traffic between local clients and a broker port, with switches a test can flip to
 * make the broker side misbehave. The constructor binds a kernel-chosen loopback port and starts
 * one thread running Impl::run, a poll loop over a wake-up pipe, the listener and two non-blocking
 * sockets per Link. Caller threads only set atomic flags and write a byte to the pipe, so the loop
 * notices at once instead of after its one-second poll timeout. Broker bytes pass through frame()
 * so PUBACKs can be removed whole; client bytes are forwarded raw, with their first kKeptBytes
 * copied into `kept` under `kept_mutex`.
 */
#include "mqtt_relay.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <list>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vandrel::testing {

namespace {

// What the relay buffers per direction before it stops reading that side, so that a stall it does not
// mean stays with the peer that causes it.
constexpr std::size_t kBufferLimit = 256 * 1024;
// The MQTT control packet type of PUBACK, compared with the high nibble of a packet's first byte.
constexpr unsigned kPubackType = 4;

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

void set_nonblocking(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// One relayed connection: the two sockets and the bytes waiting to be written to each side, all
// touched only by the relay thread.
struct Link {
    int client = -1;
    int broker = -1;
    std::string to_client;
    std::string to_broker;
    // Broker bytes not yet framed into whole packets.
    std::string from_broker;
    // Where this connection's first client bytes are kept.
    std::size_t kept_index = 0;
};

// Moves the whole packets at the front of `in` to `out` (MQTT fixed header: type in the high nibble of the
// first byte, then the remaining length in one to four bytes of seven bits each), leaving out PUBACKs when
// asked; returns how many it left out.
std::size_t frame(std::string& in, std::string& out, bool drop_pubacks) {
    // Example: in = 40 02 00 01 (hex) gives header 2, length 2, type 4, so all four bytes are
    // dropped or copied and `at` ends at 4.
    std::size_t dropped = 0;
    std::size_t at = 0;
    for (;;) {
        std::size_t length = 0;
        std::size_t shift = 0;
        std::size_t header = 1;
        bool complete = false;
        // Length bytes start at at + 1; a length byte with the high bit set continues, e.g. C1 01
        // gives 65 + (1 << 7) = 193.
        while (at + header < in.size() && header <= 4) {
            const auto byte = static_cast<unsigned char>(in[at + header]);
            length |= static_cast<std::size_t>(byte & 0x7f) << shift;
            shift += 7;
            ++header;
            if ((byte & 0x80) == 0) {
                complete = true;
                break;
            }
        }
        // A packet whose length bytes or body have not all arrived stays in `in` for the next
        // read.
        if (!complete || at + header + length > in.size()) {
            break;
        }
        const auto type = static_cast<unsigned char>(in[at]) >> 4;
        if (drop_pubacks && type == kPubackType) {
            ++dropped;
        } else {
            out.append(in, at, header + length);
        }
        at += header + length;
    }
    // Only the whole packets handled are removed, so a partial packet keeps its place at the
    // front.
    in.erase(0, at);
    return dropped;
}

// False when the peer closed or failed.
bool read_into(int fd, std::string& buffer, std::size_t& count) {
    char chunk[65536];
    const auto n = ::read(fd, chunk, sizeof chunk);
    // EAGAIN and EINTR only mean no data this time, so the link stays open.
    if (n < 0) {
        return errno == EAGAIN || errno == EINTR;
    }
    if (n == 0) {
        return false;
    }
    buffer.append(chunk, static_cast<std::size_t>(n));
    count += static_cast<std::size_t>(n);
    return true;
}

bool write_from(int fd, std::string& buffer) {
    const auto n = ::send(fd, buffer.data(), buffer.size(), MSG_NOSIGNAL);
    if (n < 0) {
        return errno == EAGAIN || errno == EINTR;
    }
    // A short send leaves the unsent tail at the front of the buffer for the next POLLOUT.
    buffer.erase(0, static_cast<std::size_t>(n));
    return true;
}

}  // namespace

// Shared between the caller's threads and the relay thread: the atomics and `kept` (under
// `kept_mutex`) may be touched by both, `links` only by the relay thread.
struct MqttRelay::Impl {
    std::uint16_t broker_port;
    int listener = -1;
    std::uint16_t port = 0;
    // A pipe whose read end is polled, so that a byte written by poke() ends the current poll at
    // once.
    int wake[2] = {-1, -1};
    std::atomic<bool> stalled{false};
    std::atomic<bool> drop_pubacks{false};
    std::atomic<bool> close_requested{false};
    std::atomic<bool> stopping{false};
    std::atomic<std::size_t> from_clients{0};
    std::atomic<std::size_t> dropped{0};
    std::atomic<std::size_t> accepted{0};
    std::list<Link> links;
    mutable std::mutex kept_mutex;
    std::vector<std::string> kept;
    std::thread thread;

    // The pipe is non-blocking, so a full pipe just fails the write; a full pipe already holds a
    // wake-up.
    void poke() {
        const char byte = 0;
        (void)!::write(wake[1], &byte, 1);
    }

    void close_link(Link& link) {
        ::close(link.client);
        ::close(link.broker);
        link.client = -1;
    }

    // Caps each entry at kKeptBytes: with 4000 bytes kept and 200 just read, only the first 96 are
    // appended.
    void keep(const Link& link, std::string_view read) {
        std::lock_guard lock(kept_mutex);
        auto& first = kept[link.kept_index];
        first.append(read.substr(0, kKeptBytes - std::min(first.size(), kKeptBytes)));
    }

    void accept_one() {
        const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            return;
        }
        // Counted before the broker side is connected, so a connection whose broker connect fails
        // is still counted but gets no `kept` entry.
        accepted.fetch_add(1);
        const int broker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        auto addr = loopback(broker_port);
        // This connect blocks the relay thread; the sockets only become non-blocking after it
        // succeeds.
        if (::connect(broker, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(broker);
            ::close(client);
            return;
        }
        set_nonblocking(client);
        set_nonblocking(broker);
        std::lock_guard lock(kept_mutex);
        kept.emplace_back();
        // kept_index is the new entry's position; `kept` is never shrunk, not even by
        // close_connections, so the index stays valid.
        links.push_back(Link{client, broker, {}, {}, {}, kept.size() - 1});
    }

    void run() {
        std::vector<pollfd> fds;
        while (!stopping.load()) {
            // exchange clears the request, so one close_connections call closes only the links
            // present now.
            if (close_requested.exchange(false)) {
                for (auto& link : links) {
                    close_link(link);
                }
                links.clear();
            }
            fds.clear();
            fds.push_back({wake[0], POLLIN, 0});
            fds.push_back({listener, POLLIN, 0});
            for (const auto& link : links) {
                // A side is polled for writing only while bytes wait for it, and read from only
                // while the opposite buffer is under kBufferLimit, so a slow reader holds back its
                // peer rather than growing memory.
                short client_events = link.to_client.empty() ? 0 : POLLOUT;
                if (!stalled.load() && link.to_broker.size() < kBufferLimit) {
                    client_events |= POLLIN;
                }
                short broker_events = link.to_broker.empty() ? 0 : POLLOUT;
                if (link.to_client.size() < kBufferLimit) {
                    broker_events |= POLLIN;
                }
                fds.push_back({link.client, client_events, 0});
                fds.push_back({link.broker, broker_events, 0});
            }
            // The one-second timeout lets flag changes be seen even without a poke.
            if (::poll(fds.data(), fds.size(), 1000) < 0) {
                continue;
            }
            if (fds[0].revents & POLLIN) {
                char drain[64];
                (void)!::read(wake[0], drain, sizeof drain);
            }
            if (fds[1].revents & POLLIN) {
                accept_one();
            }
            std::size_t index = 2;
            // fds holds two entries per link in `links` order; links accepted in this round come
            // after the last polled pair, and the index bound leaves them to the next round.
            for (auto it = links.begin(); it != links.end() && index + 1 < fds.size(); index += 2) {
                auto& link = *it;
                const auto client = fds[index].revents;
                const auto broker = fds[index + 1].revents;
                bool open = true;
                std::size_t count = 0;
                // stalled is checked again because it may have been set after poll returned; a
                // stalled client that hangs up is still closed through the POLLERR/POLLHUP branch.
                if ((client & POLLIN) && !stalled.load()) {
                    const std::size_t before = link.to_broker.size();
                    open = read_into(link.client, link.to_broker, count);
                    from_clients.fetch_add(count);
                    keep(link, std::string_view(link.to_broker).substr(before));
                } else if (client & (POLLERR | POLLHUP)) {
                    open = false;
                }
                if (open && (broker & POLLIN)) {
                    open = read_into(link.broker, link.from_broker, count);
                    // frame() runs after every broker read, moving only whole packets to to_client
                    // and counting any PUBACKs it drops.
                    dropped.fetch_add(frame(link.from_broker, link.to_client, drop_pubacks.load()));
                } else if (broker & (POLLERR | POLLHUP)) {
                    open = false;
                }
                // Reads go first so that, when POLLOUT was reported, bytes queued before this
                // round are sent in the same round.
                if (open && (client & POLLOUT)) {
                    open = write_from(link.client, link.to_client);
                }
                if (open && (broker & POLLOUT)) {
                    open = write_from(link.broker, link.to_broker);
                }
                if (open) {
                    ++it;
                } else {
                    close_link(link);
                    it = links.erase(it);
                }
            }
        }
        for (auto& link : links) {
            close_link(link);
        }
    }
};

MqttRelay::MqttRelay(std::uint16_t broker_port) : impl_(std::make_unique<Impl>()) {
    impl_->broker_port = broker_port;
    impl_->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto addr = loopback(0);
    socklen_t size = sizeof addr;
    if (impl_->listener < 0 ||
        ::bind(impl_->listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(impl_->listener, 16) != 0 ||
        ::getsockname(impl_->listener, reinterpret_cast<sockaddr*>(&addr), &size) != 0 ||
        ::pipe2(impl_->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        throw std::runtime_error("the MQTT relay cannot listen");
    }
    impl_->port = ntohs(addr.sin_port);
    // The thread holds a raw Impl pointer; the destructor joins it before impl_ is freed.
    impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

MqttRelay::~MqttRelay() {
    // Setting stopping before the poke makes the woken loop leave at once; run() then closes all
    // remaining links.
    impl_->stopping.store(true);
    impl_->poke();
    impl_->thread.join();
    ::close(impl_->listener);
    ::close(impl_->wake[0]);
    ::close(impl_->wake[1]);
}

std::uint16_t MqttRelay::port() const {
    return impl_->port;
}

// Only gates client reads; broker-bound bytes already buffered keep flowing.
void MqttRelay::stall(bool stalled) {
    impl_->stalled.store(stalled);
    impl_->poke();
}

void MqttRelay::drop_pubacks(bool drop) {
    impl_->drop_pubacks.store(drop);
    impl_->poke();
}

void MqttRelay::close_connections() {
    impl_->close_requested.store(true);
    impl_->poke();
}

std::size_t MqttRelay::bytes_from_clients() const {
    return impl_->from_clients.load();
}

std::size_t MqttRelay::pubacks_dropped() const {
    return impl_->dropped.load();
}

std::size_t MqttRelay::connection_count() const {
    return impl_->accepted.load();
}

// Returns a copy under the lock, so the relay thread can keep appending while the caller reads it.
std::vector<std::string> MqttRelay::client_bytes() const {
    std::lock_guard lock(impl_->kept_mutex);
    return impl_->kept;
}

}  // namespace vandrel::testing
