#pragma once

// A stand-in for nymead that tests run in-process: it listens on 127.0.0.1, answers the
// JSON-RPC handshake, answers other methods from a script, records every request, pushes
// notifications and raw bytes on demand, and misbehaves at the socket level when told to.
// It runs its own io thread; every method may be called from any other thread, and every
// wait is bounded.

#include "script.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vandrel::testing {

struct PeerOptions {
    std::string address = "127.0.0.1";
    // 0 picks a free port.
    std::uint16_t port = 0;
    HelloConfig hello;
    // What "JSONRPC.SetNotificationStatus" answers: enabled with the requested namespaces, or
    // disabled with none.
    bool notifications_enabled = true;
    // nymead ends each message with a line feed; the client must not need it.
    bool line_feed = true;
    // Called on the io thread with one line per connection event and request.
    std::function<void(const std::string&)> log;
};

struct ReceivedRequest {
    // Connections are numbered from 1 in the order they were accepted.
    std::size_t connection = 0;
    // The line as received, without its line feed.
    std::string raw;
    // None when the line was not JSON.
    std::optional<nlohmann::json> json;

    std::string method() const;
    std::optional<std::int64_t> id() const;
    // None when the request carried no "params" key.
    std::optional<nlohmann::json> params() const;
};

// Answers requests that no script rule takes (after the handshake methods); none leaves the
// request to the peer's "No such method" error. Runs on the io thread.
using RequestHandler = std::function<std::optional<Reply>(const nlohmann::json& request)>;

class NymeadPeer {
  public:
    static constexpr std::chrono::milliseconds kDefaultWait{5000};

    explicit NymeadPeer(PeerOptions options = {});
    ~NymeadPeer();
    NymeadPeer(const NymeadPeer&) = delete;
    NymeadPeer& operator=(const NymeadPeer&) = delete;

    // Binds, listens and starts the io thread; throws boost::system::system_error when the
    // address cannot be bound.
    void start();
    // Closes everything and joins the io thread; the destructor calls it.
    void stop();
    std::uint16_t port() const;

    // --- answers ----------------------------------------------------------------------------
    // Each request for the method (whose params match the pattern, when one is given) takes
    // the next reply; the last one keeps answering unless keep_last is false. Rules are
    // tried in the order they were added.
    void on(std::string method, std::vector<Reply> replies,
            std::optional<nlohmann::json> match = std::nullopt, bool keep_last = true);
    void clear_script();
    void set_handler(RequestHandler handler);
    void set_hello(HelloConfig hello);
    void set_notifications_enabled(bool enabled);
    // Writes the held replies, newest first.
    void release_held();
    // Releases the held replies by itself as soon as this many are held (0: only by hand).
    void set_release_held_after(std::size_t count);
    // Works on one request at a time, as nymead does: each reply is written this long after the one before
    // it (or after its request, when the peer was idle), its own delay added. 0 answers every request at
    // once.
    void set_answer_time(std::chrono::milliseconds time);
    std::size_t held_count() const;

    // --- requests ---------------------------------------------------------------------------
    std::vector<ReceivedRequest> requests() const;
    std::size_t request_count() const;
    // The request with this index (from 0), waiting for it up to the timeout. A request is
    // recorded once its reply is written, held or scheduled.
    std::optional<ReceivedRequest> wait_for_request(std::size_t index,
                                                    std::chrono::milliseconds timeout = kDefaultWait) const;
    // The nth request (from 0) for the method.
    std::optional<ReceivedRequest> wait_for_method(std::string_view method, std::size_t nth = 0,
                                                   std::chrono::milliseconds timeout = kDefaultWait) const;

    // --- pushing, to every open connection ----------------------------------------------------
    // Returns the id the notification carries; nymead numbers notifications by a counter of
    // its own, so these ids can equal the ids of the client's requests.
    std::int64_t notify(const std::string& name, const nlohmann::json& params);
    void set_next_notification_id(std::int64_t id);
    void send_raw(std::string bytes);
    // The bytes in pieces of these sizes (the last size repeats), with the pause in between.
    void send_chunked(std::string bytes, std::vector<std::size_t> sizes,
                      std::chrono::milliseconds pause = std::chrono::milliseconds{5});
    // Several messages in a single write.
    void send_together(const std::vector<nlohmann::json>& messages);

    // --- connections --------------------------------------------------------------------------
    std::size_t connection_count() const;
    std::size_t open_connection_count() const;
    bool wait_for_connections(std::size_t accepted, std::chrono::milliseconds timeout = kDefaultWait) const;
    bool wait_for_open_connections(std::size_t open, std::chrono::milliseconds timeout = kDefaultWait) const;
    // Every byte read from every connection so far, lines not yet complete included.
    std::size_t bytes_received() const;
    // Runs the action once, on the io thread, as soon as bytes_received() reaches the count, before the peer
    // reads on; a test uses it to act at a known point of a long transfer. A later call replaces the action,
    // an empty one clears it.
    void when_received(std::size_t bytes, std::function<void()> action);
    void close_connections();
    void reset_connections();
    // Stops reading and writing on every connection, present and future, until resumed.
    void stall(bool stalled);
    // Closes the listening socket: new connections are refused until accept_again().
    void refuse();
    // Listens again on the same port; false when that port cannot be bound any more.
    bool accept_again();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vandrel::testing
