/*
 * Serves one client socket with two coroutines on the socket's executor: read_loop splits incoming
 * bytes into lines for on_line, and write_loop sends queued Outgoing messages piece by piece. Both
 * park on steady timers set to never expire, and write(), set_stalled() and finish() cancel those
 * timers to wake them. Every way of ending goes through finish(), which clears open_, closes the
 * socket, wakes both loops so they leave, and runs on_closed once. The coroutines hold a
 * shared_ptr to the connection, keeping it alive until both have returned.
 */
#include "connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <utility>

namespace vandrel::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {
// Makes each awaited operation yield (error_code, result) instead of throwing, so errors and
// cancellations are checked by value.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
}

Connection::Connection(tcp::socket socket, std::size_t number, bool stalled)
    : socket_(std::move(socket)),
      read_wake_(socket_.get_executor(), asio::steady_timer::time_point::max()),
      write_wake_(socket_.get_executor(), asio::steady_timer::time_point::max()),
      number_(number),
      stalled_(stalled) {
    // Failing to set TCP_NODELAY is ignored; the connection still works.
    boost::system::error_code ignored;
    // Chunked writes are meant to reach the client as separate segments.
    socket_.set_option(tcp::no_delay(true), ignored);
}

void Connection::start(LineHandler on_line, ClosedHandler on_closed, ReadHandler on_read) {
    on_line_ = std::move(on_line);
    on_closed_ = std::move(on_closed);
    on_read_ = std::move(on_read);
    // Both coroutines capture this pointer, so the connection outlives any other owner while they
    // run.
    auto self = shared_from_this();
    asio::co_spawn(
        socket_.get_executor(), [self]() { return self->read_loop(); }, asio::detached);
    asio::co_spawn(
        socket_.get_executor(), [self]() { return self->write_loop(); }, asio::detached);
}

void Connection::write(std::vector<std::string> pieces, std::chrono::milliseconds pause) {
    if (!open_ || pieces.empty()) {
        return;
    }
    queue_.push_back({std::move(pieces), pause});
    // Cancelling the timer wakes write_loop if it is parked in wait().
    write_wake_.cancel();
}

void Connection::set_stalled(bool stalled) {
    stalled_ = stalled;
    read_wake_.cancel();
    write_wake_.cancel();
}

void Connection::close() {
    if (!open_) {
        return;
    }
    boost::system::error_code ignored;
    // Shutting down the send side first sends FIN before the socket is closed.
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    finish();
}

void Connection::reset() {
    if (!open_) {
        return;
    }
    boost::system::error_code ignored;
    // With a zero linger timeout, closing sends a reset instead of FIN.
    socket_.set_option(asio::socket_base::linger(true, 0), ignored);
    finish();
}

void Connection::finish() {
    if (!open_) {
        return;
    }
    open_ = false;
    boost::system::error_code ignored;
    socket_.close(ignored);
    read_wake_.cancel();
    write_wake_.cancel();
    queue_.clear();
    // exchange empties on_closed_ first, so the handler runs at most once even if it calls back
    // into close or reset.
    if (auto handler = std::exchange(on_closed_, nullptr)) {
        handler(shared_from_this());
    }
}

asio::awaitable<void> Connection::wait(asio::steady_timer& wake) {
    // The timer never fires by itself; only a cancel ends this wait, and its aborted result is
    // ignored.
    wake.expires_at(asio::steady_timer::time_point::max());
    co_await wake.async_wait(kAwait);
}

asio::awaitable<void> Connection::read_loop() {
    std::array<char, 64 * 1024> chunk{};
    std::string pending;
    // Bytes of `pending` already searched for a line feed, so that a long line is scanned once.
    std::size_t scanned = 0;
    while (open_) {
        while (stalled_ && open_) {
            co_await wait(read_wake_);
        }
        if (!open_) {
            break;
        }
        auto [ec, n] = co_await socket_.async_read_some(asio::buffer(chunk), kAwait);
        if (ec) {
            break;
        }
        pending.append(chunk.data(), n);
        if (on_read_) {
            on_read_(n);
        }
        // Bytes taken in by a read that was already waiting when the stall began are held
        // back until the stall ends.
        while (stalled_ && open_) {
            co_await wait(read_wake_);
        }
        std::size_t start = 0;
        // Searching starts at `scanned` so bytes already found to hold no line feed are not
        // searched again; open_ is rechecked because on_line_ may close the connection. Example:
        // "ab\ncd" gives line "ab", leaves "cd" and sets scanned to 2.
        for (std::size_t end;
             open_ && (end = pending.find('\n', std::max(start, scanned))) != std::string::npos;
             start = end + 1) {
            on_line_(shared_from_this(), pending.substr(start, end - start));
        }
        pending.erase(0, start);
        scanned = pending.size();
    }
    finish();
}

asio::awaitable<void> Connection::write_loop() {
    asio::steady_timer pause_timer(socket_.get_executor());
    while (open_) {
        // Stalling is checked only between messages, so a message already started still sends its
        // remaining pieces.
        if (queue_.empty() || stalled_) {
            co_await wait(write_wake_);
            continue;
        }
        Outgoing out = std::move(queue_.front());
        queue_.pop_front();
        for (std::size_t i = 0; i < out.pieces.size() && open_; ++i) {
            // The pause comes only between pieces, never before the first.
            if (i > 0 && out.pause.count() > 0) {
                pause_timer.expires_after(out.pause);
                co_await pause_timer.async_wait(kAwait);
            }
            auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(out.pieces[i]), kAwait);
            if (ec) {
                finish();
                co_return;
            }
        }
    }
}

}  // namespace vandrel::testing
