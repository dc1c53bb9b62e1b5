#pragma once

// One accepted client of the nymead test peer: reads request lines, writes queued messages,
// and can be stalled, closed cleanly or reset. Used only on the peer's io thread.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vandrel::testing {

class Connection : public std::enable_shared_from_this<Connection> {
  public:
    using LineHandler = std::function<void(const std::shared_ptr<Connection>&, std::string line)>;
    using ClosedHandler = std::function<void(const std::shared_ptr<Connection>&)>;
    using ReadHandler = std::function<void(std::size_t bytes)>;

    Connection(boost::asio::ip::tcp::socket socket, std::size_t number, bool stalled);

    // Starts the reader and the writer; on_closed runs once, when the connection ends for any
    // reason; on_read, when given, after every read with the number of bytes it took.
    void start(LineHandler on_line, ClosedHandler on_closed, ReadHandler on_read = {});

    // Queues one write: the pieces go out one after another with the pause between them, and
    // nothing else is written in between.
    void write(std::vector<std::string> pieces, std::chrono::milliseconds pause);

    // A stalled connection neither takes further requests nor writes anything; what queues up
    // meanwhile goes out after it is resumed.
    void set_stalled(bool stalled);

    // Sends FIN and closes.
    void close();
    // Closes with SO_LINGER 0, so the client sees a reset rather than an orderly end.
    void reset();

    bool is_open() const { return open_; }
    std::size_t number() const { return number_; }

  private:
    struct Outgoing {
        std::vector<std::string> pieces;
        std::chrono::milliseconds pause;
    };

    boost::asio::awaitable<void> read_loop();
    boost::asio::awaitable<void> write_loop();
    boost::asio::awaitable<void> wait(boost::asio::steady_timer& wake);
    void finish();

    boost::asio::ip::tcp::socket socket_;
    boost::asio::steady_timer read_wake_;
    boost::asio::steady_timer write_wake_;
    std::deque<Outgoing> queue_;
    std::size_t number_;
    bool stalled_;
    bool open_ = true;
    LineHandler on_line_;
    ClosedHandler on_closed_;
    ReadHandler on_read_;
};

}  // namespace vandrel::testing
