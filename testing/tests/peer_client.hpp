#pragma once

// A plain Boost.Asio client for the peer's tests: it writes request lines and reads the
// stream of JSON values back with the project's reader. Every read has a deadline, so a
// test that waits for a reply which never comes fails instead of hanging.

#include "json/reader.hpp"
#include "nymead_peer.hpp"
#include "script.hpp"

#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

namespace vandrel::testing {

using namespace std::chrono_literals;

class PeerClient {
  public:
    static constexpr std::chrono::milliseconds kWait = 5s;

    // The error of the attempt; success when connected.
    boost::system::error_code connect(std::uint16_t port) {
        boost::system::error_code ec;
        socket_.close(ec);
        buffer_.clear();
        ec = {};
        socket_.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
        return ec;
    }

    void send_line(const std::string& line) {
        boost::system::error_code ec;
        boost::asio::write(socket_, boost::asio::buffer(line + "\n"), ec);
    }

    // Sends a request with the next id of this client and returns that id.
    std::int64_t send(const std::string& method, const std::optional<nlohmann::json>& params = std::nullopt) {
        nlohmann::json request{{"id", next_id_}, {"method", method}};
        if (params) {
            request["params"] = *params;
        }
        send_line(wire_text(request, false));
        return next_id_++;
    }

    // The next JSON value of the stream (first those that reply() stepped over); none on a
    // deadline, an end of the stream or bytes that are not JSON (parse_error() then tells why).
    std::optional<nlohmann::json> next(std::chrono::milliseconds timeout = kWait) {
        if (!skipped_.empty()) {
            nlohmann::json m = std::move(skipped_.front());
            skipped_.pop_front();
            return m;
        }
        return read_value(timeout);
    }

    // The reply to the request with this id; the messages before it stay for next().
    std::optional<nlohmann::json> reply(std::int64_t id, std::chrono::milliseconds timeout = kWait) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            auto m = read_value(std::max(left, std::chrono::milliseconds{0}));
            if (!m) {
                return std::nullopt;
            }
            if (m->is_object() && !m->contains("notification") && m->value("id", nlohmann::json()) == id) {
                return m;
            }
            skipped_.push_back(std::move(*m));
        }
    }

  private:
    std::optional<nlohmann::json> read_value(std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        bool fresh = true;
        for (;;) {
            if (fresh) {
                json::TextReader reader(buffer_);
                if (reader.peek_ws() != json::TextReader::kEnd) {
                    auto value = reader.read_value();
                    if (value) {
                        buffer_.erase(0, reader.index());
                        return std::move(*value);
                    }
                    if (!value.error().is_eof()) {
                        parse_error_ = value.error();
                        return std::nullopt;
                    }
                }
            }
            auto chunk = read_some(deadline);
            if (!chunk) {
                return std::nullopt;
            }
            // A message is complete only once its closing bracket is in: this keeps huge
            // values from being parsed again after every read.
            fresh = chunk->find_first_of("}]") != std::string::npos;
        }
    }

  public:
    // Exactly count bytes, or none when they do not all come in time.
    std::optional<std::string> read_raw(std::size_t count, std::chrono::milliseconds timeout = kWait) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (buffer_.size() < count) {
            if (!read_some(deadline)) {
                return std::nullopt;
            }
        }
        std::string out = buffer_.substr(0, count);
        buffer_.erase(0, count);
        return out;
    }

    // Reads until the stream ends and gives the error that ended it (eof for an orderly
    // close, connection_reset for a reset, timed_out when it is still open at the deadline).
    boost::system::error_code wait_end(std::chrono::milliseconds timeout = kWait) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (read_some(deadline)) {
        }
        return last_error_;
    }

    const std::optional<json::Error>& parse_error() const { return parse_error_; }
    const boost::system::error_code& last_error() const { return last_error_; }
    std::size_t reads() const { return reads_; }
    void close() {
        boost::system::error_code ec;
        socket_.close(ec);
    }

  private:
    std::optional<std::string> read_some(std::chrono::steady_clock::time_point deadline) {
        boost::system::error_code ec;
        std::size_t n = 0;
        bool done = false;
        socket_.async_read_some(boost::asio::buffer(chunk_),
                                [&](boost::system::error_code e, std::size_t got) {
                                    ec = e;
                                    n = got;
                                    done = true;
                                });
        io_.restart();
        io_.run_until(deadline);
        if (!done) {
            boost::system::error_code ignored;
            socket_.cancel(ignored);
            io_.restart();
            io_.run();
            if (ec == boost::asio::error::operation_aborted) {
                ec = boost::asio::error::timed_out;
            }
        }
        if (ec) {
            last_error_ = ec;
            return std::nullopt;
        }
        ++reads_;
        std::string got(chunk_.data(), n);
        buffer_ += got;
        return got;
    }

    boost::asio::io_context io_;
    boost::asio::ip::tcp::socket socket_{io_};
    std::array<char, 64 * 1024> chunk_{};
    std::string buffer_;
    std::deque<nlohmann::json> skipped_;
    std::int64_t next_id_ = 1;
    std::size_t reads_ = 0;
    std::optional<json::Error> parse_error_;
    boost::system::error_code last_error_;
};

// A started peer with one connected client.
class PeerFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        peer.start();
        ASSERT_FALSE(client.connect(peer.port()));
        ASSERT_TRUE(peer.wait_for_connections(1));
    }

    // Sends a request and gives its reply, which must come.
    nlohmann::json call(const std::string& method,
                        const std::optional<nlohmann::json>& params = std::nullopt) {
        auto reply = client.reply(client.send(method, params));
        EXPECT_TRUE(reply) << "no reply to " << method;
        return reply.value_or(nlohmann::json());
    }

    NymeadPeer peer;
    PeerClient client;
};

}  // namespace vandrel::testing
