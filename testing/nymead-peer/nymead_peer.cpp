/*
 * Answers nymea JSON-RPC over TCP from a private io_context run on a thread of its own. An accept
 * coroutine wraps each socket in a Connection, and every complete line passes through on_line,
 * choose and deliver. Those pick a reply from the script, the built-in handshake methods or the
 * handler, then write, delay or hold it. State touched by the io thread alone is kept apart from
 * state under mutex, which the public methods use from other threads; changed is notified whenever
 * accepted, open or received change, so the waits wake. Control calls that touch io-thread state
 * go through run_on_io, and a stopped peer can be started again.
 */
#include "nymead_peer.hpp"

#include "connection.hpp"

#include "json/reader.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

namespace vandrel::testing {

namespace asio = boost::asio;
using asio::ip::tcp;
using nlohmann::json;

// Empty when the line was not JSON, not an object, or had no string "method". choose treats empty
// as missing.
std::string ReceivedRequest::method() const {
    if (json && json->is_object()) {
        if (auto it = json->find("method"); it != json->end() && it->is_string()) {
            return it->get<std::string>();
        }
    }
    return {};
}

// Only integer ids count: "id": 1.5 or "id": "1" give none, which choose answers with id -1.
std::optional<std::int64_t> ReceivedRequest::id() const {
    if (json && json->is_object()) {
        if (auto it = json->find("id"); it != json->end() && it->is_number_integer()) {
            return it->get<std::int64_t>();
        }
    }
    return std::nullopt;
}

// A present "params": null comes back as a JSON null, unlike an absent key, which gives none.
std::optional<json> ReceivedRequest::params() const {
    if (json && json->is_object()) {
        if (auto it = json->find("params"); it != json->end()) {
            return *it;
        }
    }
    return std::nullopt;
}

struct NymeadPeer::Impl {
    // A control call waits this long for the io thread before giving up.
    static constexpr std::chrono::seconds kControlWait{5};

    // A reply kept back by keep(). The weak_ptr lets its connection close meanwhile, and release
    // then skips it.
    struct Held {
        std::weak_ptr<Connection> connection;
        std::vector<std::string> pieces;
        std::chrono::milliseconds pause;
    };

    // hello and notifications_enabled are copied into mutex-guarded fields because the setters
    // change them later, while options stays as given.
    explicit Impl(PeerOptions opts) : options(std::move(opts)), hello(options.hello) {
        notifications_enabled = options.notifications_enabled;
    }

    PeerOptions options;
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::thread thread;
    // The port is 0 until the first listen. listen then reuses the bound port, so accept_again
    // gets the same one even when the system chose it.
    tcp::endpoint endpoint;

    // Touched on the io thread only.
    std::vector<std::shared_ptr<Connection>> connections;
    // Only the io thread touches this; held_total mirrors its size under the mutex for held_count.
    std::vector<Held> held;
    // When the request being worked on is done, with one answer time set.
    std::chrono::steady_clock::time_point busy_until{};
    // Raised by each listen, refuse and stop. An accept_loop from an earlier listen that wakes
    // after the acceptor was reopened therefore returns instead of accepting beside the new loop.
    unsigned accept_generation = 0;
    // Handed to each connection accepted later, so a stall also covers connections made during it.
    bool stalled = false;

    // Shared with the callers' threads.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    Script script;
    std::shared_ptr<const RequestHandler> handler;
    HelloConfig hello;
    bool notifications_enabled = true;
    std::size_t release_after = 0;
    std::chrono::milliseconds answer_time{0};
    std::size_t held_total = 0;
    std::vector<ReceivedRequest> received;
    std::size_t accepted = 0;
    std::size_t open = 0;
    // Atomic because bytes_received() reads it without the mutex.
    std::atomic<std::size_t> bytes_received{0};
    std::size_t trigger_bytes = 0;
    std::function<void()> trigger;
    std::int64_t next_notification_id = 1;

    // The thread is joinable from start until stop joins it, so a stopped peer reads as not
    // running.
    bool running() const { return thread.joinable(); }

    void log(const std::string& line) const {
        if (options.log) {
            options.log(line);
        }
    }

    // Runs fn on the io thread and waits (bounded) until it has run, so that a caller sees
    // its effect when the call returns. Before start() there is no io thread to wait for.
    // Called from the io thread (a handler pushing a notification) it runs after the current
    // step, so a notification follows the reply that caused it.
    void run_on_io(std::function<void()> fn) {
        if (!running()) {
            fn();
            return;
        }
        if (io.get_executor().running_in_this_thread()) {
            asio::post(io, std::move(fn));
            return;
        }
        // The promise is shared so that a posted function finishing after the caller gave up still
        // has a live promise to set.
        auto done = std::make_shared<std::promise<void>>();
        auto finished = done->get_future();
        asio::post(io, [fn = std::move(fn), done] {
            fn();
            done->set_value();
        });
        // After kControlWait the caller returns without seeing the effect, and fn still runs
        // later. The wait's result is ignored.
        finished.wait_for(kControlWait);
    }

    template <class Pred>
    bool wait_until(std::chrono::milliseconds timeout, Pred pred) const {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, pred);
    }

    void listen() {
        tcp::endpoint where(asio::ip::make_address(options.address),
                            endpoint.port() ? endpoint.port() : options.port);
        acceptor.open(where.protocol());
        // reuse_address lets refuse and accept_again, or a new start, rebind the port while old
        // connections linger.
        acceptor.set_option(tcp::acceptor::reuse_address(true));
        acceptor.bind(where);
        acceptor.listen();
        endpoint = acceptor.local_endpoint();
        unsigned generation = ++accept_generation;
        asio::co_spawn(io, accept_loop(generation), asio::detached);
    }

    asio::awaitable<void> accept_loop(unsigned generation) {
        for (;;) {
            // as_tuple returns errors instead of throwing. Closing the acceptor ends the pending
            // accept with an error, which ends the loop.
            auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec || generation != accept_generation) {
                co_return;
            }
            std::size_t number;
            {
                std::lock_guard lock(mutex);
                number = ++accepted;
                ++open;
            }
            // Notified after the lock is released, so woken waiters can take the mutex at once.
            changed.notify_all();
            log("connection " + std::to_string(number) + " accepted");
            auto c = std::make_shared<Connection>(std::move(socket), number, stalled);
            // This vector holds the owning pointer; on_closed drops it.
            connections.push_back(c);
            c->start(
                [this](const std::shared_ptr<Connection>& from, std::string line) { on_line(from, line); },
                [this](const std::shared_ptr<Connection>& gone) { on_closed(gone); },
                [this](std::size_t bytes) { on_read(bytes); });
        }
    }

    void on_read(std::size_t bytes) {
        // The atomic add yields the new total, and exchange clears the trigger so it runs once.
        // With trigger_bytes 1000, reads of 600 and then 600 fire it after the second, at 1200. It
        // runs outside the mutex so it may call peer methods that lock.
        const auto total = bytes_received += bytes;
        std::function<void()> action;
        {
            std::lock_guard lock(mutex);
            if (trigger && total >= trigger_bytes) {
                action = std::exchange(trigger, nullptr);
            }
        }
        if (action) {
            action();
        }
    }

    void on_closed(const std::shared_ptr<Connection>& gone) {
        std::erase(connections, gone);
        {
            std::lock_guard lock(mutex);
            --open;
        }
        changed.notify_all();
        log("connection " + std::to_string(gone->number()) + " closed");
    }

    void on_line(const std::shared_ptr<Connection>& from, const std::string& line) {
        // Blank or whitespace-only lines are neither answered nor recorded.
        if (line.find_first_not_of(" \t\r") == std::string::npos) {
            return;
        }
        ReceivedRequest request{from->number(), line, std::nullopt};
        std::string parse_error;
        if (auto parsed = vandrel::json::parse_value(line)) {
            request.json = std::move(*parsed);
        } else {
            parse_error = parsed.error().to_string();
        }
        log("connection " + std::to_string(from->number()) + " request: " + line);
        // -1 stands in for a request without an integer id; replies made with with_id carry their
        // own id.
        deliver(from, choose(request, parse_error), request.id().value_or(-1));
        // Recorded once answered (or held, or scheduled), so that a test which saw the request
        // also sees what became of it.
        {
            std::lock_guard lock(mutex);
            received.push_back(std::move(request));
        }
        changed.notify_all();
    }

    // The script is tried first, so a test can override even JSONRPC.Hello. After it come the two
    // built-in methods, then the handler, then "No such method".
    Reply choose(const ReceivedRequest& request, const std::string& parse_error) {
        // nymead answers data it cannot take with id -1.
        if (!request.json) {
            return Reply::failure("Failed to parse JSON data: " + parse_error).with_id(-1);
        }
        if (!request.json->is_object() || !request.id()) {
            return Reply::failure("Invalid request: the request has no integer \"id\"").with_id(-1);
        }
        std::string method = request.method();
        if (method.empty()) {
            // An integer id is present here, so this error carries the request's own id, not -1.
            return Reply::failure("Invalid request: the request has no \"method\"");
        }
        // A missing "params" becomes a JSON null before the script matches against it.
        json params = request.params().value_or(json());
        std::shared_ptr<const RequestHandler> fallback;
        {
            std::lock_guard lock(mutex);
            if (auto scripted = script.take(method, params)) {
                return *scripted;
            }
            if (method == "JSONRPC.Hello") {
                return Reply::success(hello.to_params());
            }
            if (method == "JSONRPC.SetNotificationStatus") {
                json namespaces = json::array();
                // The requested namespaces are echoed only when notifications are enabled and
                // params holds a "namespaces" array. Otherwise the answer lists none: disabled
                // gives {"enabled": false, "namespaces": []}.
                if (auto it = params.find("namespaces");
                    notifications_enabled && params.is_object() && it != params.end() && it->is_array()) {
                    namespaces = *it;
                }
                return Reply::success(json{{"enabled", notifications_enabled}, {"namespaces", namespaces}});
            }
            // The handler pointer is copied under the lock so the handler runs without the mutex,
            // and a set_handler meanwhile cannot destroy it mid-call.
            fallback = handler;
        }
        if (fallback) {
            // A handler that throws must not take the io thread down with it.
            try {
                if (auto answered = (*fallback)(*request.json)) {
                    return *answered;
                }
            } catch (const std::exception& e) {
                return Reply::failure(std::string("Internal error: ") + e.what());
            }
        }
        return Reply::failure("No such method: " + method);
    }

    void deliver(const std::shared_ptr<Connection>& to, const Reply& reply, std::int64_t request_id) {
        auto message = reply.message_for(request_id);
        // When message_for gives none nothing is written, yet on_line still records the request.
        if (!message) {
            return;
        }
        std::string text = wire_text(*message, options.line_feed);
        std::vector<std::string> pieces =
            reply.chunks.empty() ? std::vector{text} : split_text(text, reply.chunks);
        std::weak_ptr<Connection> target = to;
        auto send = [this, target, pieces = std::move(pieces), pause = reply.chunk_pause,
                     copies = reply.copies, hold = reply.held] {
            // Each copy is either held or written to the connection, if it is still open.
            for (int i = 0; i < copies; ++i) {
                if (hold) {
                    keep(Held{target, pieces, pause});
                } else if (auto c = target.lock()) {
                    c->write(pieces, pause);
                }
            }
        };
        std::chrono::milliseconds work{0};
        {
            std::lock_guard lock(mutex);
            work = answer_time;
        }
        auto delay = std::chrono::steady_clock::duration(reply.delay);
        // Serialises answers: with 100 ms and two requests at t=0, busy_until becomes 100 then
        // 200, giving delays of 100 and 200 ms. A request at t=500 after idling gets busy_until
        // 600. reply.delay is added on top.
        if (work.count() > 0) {
            const auto now = std::chrono::steady_clock::now();
            busy_until = std::max(busy_until, now) + work;
            delay += busy_until - now;
        }
        // Without delay the reply is written inside on_line, before the request is recorded.
        if (delay.count() <= 0) {
            send();
            return;
        }
        // The handler's copy of timer keeps it alive until it fires. stop's io.stop drops pending
        // timers without sending.
        auto timer = std::make_shared<asio::steady_timer>(io, delay);
        timer->async_wait([timer, send = std::move(send)](boost::system::error_code ec) {
            if (!ec) {
                send();
            }
        });
    }

    void keep(Held h) {
        held.push_back(std::move(h));
        std::size_t threshold;
        {
            std::lock_guard lock(mutex);
            held_total = held.size();
            threshold = release_after;
        }
        // With a threshold of 3, the third held reply releases all three at once.
        if (threshold > 0 && held.size() >= threshold) {
            release();
        }
    }

    void release() {
        // held is emptied before any write, so held_total reads 0 once the batch is gone.
        auto batch = std::exchange(held, {});
        {
            std::lock_guard lock(mutex);
            held_total = 0;
        }
        // Walked backwards, so the newest held reply is written first.
        std::for_each(batch.rbegin(), batch.rend(), [](const Held& h) {
            if (auto c = h.connection.lock()) {
                c->write(h.pieces, h.pause);
            }
        });
    }

    void write_all(std::vector<std::string> pieces, std::chrono::milliseconds pause) {
        run_on_io([this, pieces = std::move(pieces), pause] {
            // Only connections open when this runs on the io thread receive the bytes.
            for (const auto& c : connections) {
                c->write(pieces, pause);
            }
        });
    }

    void for_each_connection(void (Connection::*action)()) {
        run_on_io([this, action] {
            // Closing removes the connection from the list, so walk a copy.
            auto current = connections;
            for (const auto& c : current) {
                ((*c).*action)();
            }
        });
    }
};

NymeadPeer::NymeadPeer(PeerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

NymeadPeer::~NymeadPeer() {
    stop();
}

void NymeadPeer::start() {
    if (impl_->running()) {
        return;
    }
    // A peer stopped before may be started again.
    impl_->io.restart();
    impl_->listen();
    impl_->log("listening on " + impl_->options.address + ":" + std::to_string(port()));
    impl_->thread = std::thread([impl = impl_.get()] {
        // The work guard keeps run from returning while nothing is pending, after refuse for
        // example.
        auto work = asio::make_work_guard(impl->io);
        impl->io.run();
    });
}

void NymeadPeer::stop() {
    if (!impl_->running()) {
        return;
    }
    impl_->run_on_io([impl = impl_.get()] {
        // Raising the generation makes an accept completing during shutdown return instead of
        // adding a connection.
        ++impl->accept_generation;
        boost::system::error_code ignored;
        impl->acceptor.close(ignored);
        auto current = impl->connections;
        for (const auto& c : current) {
            c->close();
        }
        impl->held.clear();
    });
    // Timers of delayed replies would keep the loop alive: stop it outright.
    impl_->io.stop();
    impl_->thread.join();
}

std::uint16_t NymeadPeer::port() const {
    return impl_->endpoint.port();
}

void NymeadPeer::on(std::string method, std::vector<Reply> replies, std::optional<json> match,
                    bool keep_last) {
    std::lock_guard lock(impl_->mutex);
    impl_->script.add({std::move(method), std::move(match), {replies.begin(), replies.end()}, keep_last});
}

void NymeadPeer::clear_script() {
    std::lock_guard lock(impl_->mutex);
    impl_->script.clear();
}

void NymeadPeer::set_handler(RequestHandler handler) {
    std::lock_guard lock(impl_->mutex);
    // An empty function is stored as null, so choose falls through to "No such method".
    impl_->handler = handler ? std::make_shared<const RequestHandler>(std::move(handler)) : nullptr;
}

void NymeadPeer::set_hello(HelloConfig hello) {
    std::lock_guard lock(impl_->mutex);
    impl_->hello = std::move(hello);
}

void NymeadPeer::set_notifications_enabled(bool enabled) {
    std::lock_guard lock(impl_->mutex);
    impl_->notifications_enabled = enabled;
}

void NymeadPeer::release_held() {
    impl_->run_on_io([impl = impl_.get()] { impl->release(); });
}

void NymeadPeer::set_answer_time(std::chrono::milliseconds time) {
    std::lock_guard lock(impl_->mutex);
    impl_->answer_time = time;
}

void NymeadPeer::set_release_held_after(std::size_t count) {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->release_after = count;
    }
    // Checks replies already held, so lowering the count below what is held releases them now.
    impl_->run_on_io([impl = impl_.get(), count] {
        if (count > 0 && impl->held.size() >= count) {
            impl->release();
        }
    });
}

std::size_t NymeadPeer::held_count() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->held_total;
}

std::vector<ReceivedRequest> NymeadPeer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->received;
}

std::size_t NymeadPeer::request_count() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->received.size();
}

std::optional<ReceivedRequest> NymeadPeer::wait_for_request(std::size_t index,
                                                            std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    if (!impl_->changed.wait_for(lock, timeout, [&] { return impl_->received.size() > index; })) {
        return std::nullopt;
    }
    return impl_->received[index];
}

std::optional<ReceivedRequest> NymeadPeer::wait_for_method(std::string_view method, std::size_t nth,
                                                           std::chrono::milliseconds timeout) const {
    std::optional<ReceivedRequest> found;
    // count grows only on a matching method, so nth 1 finds the second request for it. found is
    // set inside the predicate and stays empty on timeout.
    auto seen = [&] {
        std::size_t count = 0;
        for (const auto& r : impl_->received) {
            if (r.method() == method && count++ == nth) {
                found = r;
                return true;
            }
        }
        return false;
    };
    std::unique_lock lock(impl_->mutex);
    impl_->changed.wait_for(lock, timeout, seen);
    return found;
}

std::int64_t NymeadPeer::notify(const std::string& name, const json& params) {
    std::int64_t id;
    {
        std::lock_guard lock(impl_->mutex);
        // The id is taken under the mutex so concurrent notify calls never share one; the counter
        // is separate from request ids.
        id = impl_->next_notification_id++;
    }
    impl_->write_all({wire_text(notification_message(id, name, params), impl_->options.line_feed)}, {});
    return id;
}

void NymeadPeer::set_next_notification_id(std::int64_t id) {
    std::lock_guard lock(impl_->mutex);
    impl_->next_notification_id = id;
}

void NymeadPeer::send_raw(std::string bytes) {
    impl_->write_all({std::move(bytes)}, {});
}

void NymeadPeer::send_chunked(std::string bytes, std::vector<std::size_t> sizes,
                              std::chrono::milliseconds pause) {
    impl_->write_all(split_text(bytes, sizes), pause);
}

void NymeadPeer::send_together(const std::vector<json>& messages) {
    std::string bytes;
    for (const auto& m : messages) {
        // Each message gets its own terminator per options.line_feed, and all go out in one write.
        bytes += wire_text(m, impl_->options.line_feed);
    }
    send_raw(std::move(bytes));
}

std::size_t NymeadPeer::connection_count() const {
    std::lock_guard lock(impl_->mutex);
    // A running total of accepted connections, closed ones included.
    return impl_->accepted;
}

std::size_t NymeadPeer::open_connection_count() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->open;
}

bool NymeadPeer::wait_for_connections(std::size_t accepted, std::chrono::milliseconds timeout) const {
    return impl_->wait_until(timeout, [&] { return impl_->accepted >= accepted; });
}

bool NymeadPeer::wait_for_open_connections(std::size_t open, std::chrono::milliseconds timeout) const {
    // Equality, not at least: waiting for 0 means every connection has closed.
    return impl_->wait_until(timeout, [&] { return impl_->open == open; });
}

std::size_t NymeadPeer::bytes_received() const {
    return impl_->bytes_received.load();
}

void NymeadPeer::when_received(std::size_t bytes, std::function<void()> action) {
    std::lock_guard lock(impl_->mutex);
    impl_->trigger_bytes = bytes;
    impl_->trigger = std::move(action);
}

void NymeadPeer::close_connections() {
    impl_->for_each_connection(&Connection::close);
}

void NymeadPeer::reset_connections() {
    impl_->for_each_connection(&Connection::reset);
}

void NymeadPeer::stall(bool stalled) {
    impl_->run_on_io([impl = impl_.get(), stalled] {
        impl->stalled = stalled;
        for (const auto& c : impl->connections) {
            c->set_stalled(stalled);
        }
    });
}

void NymeadPeer::refuse() {
    impl_->run_on_io([impl = impl_.get()] {
        ++impl->accept_generation;
        boost::system::error_code ignored;
        impl->acceptor.close(ignored);
    });
}

bool NymeadPeer::accept_again() {
    // Shared so the flag outlives a caller that stopped waiting. It then reads false, though
    // listening may still succeed later.
    auto listening = std::make_shared<bool>(false);
    impl_->run_on_io([impl = impl_.get(), listening] {
        if (impl->acceptor.is_open()) {
            *listening = true;
            return;
        }
        try {
            impl->listen();
            *listening = true;
        } catch (const boost::system::system_error& e) {
            // Another socket may have taken the port meanwhile.
            boost::system::error_code ignored;
            impl->acceptor.close(ignored);
            impl->log(std::string("cannot listen again: ") + e.what());
        }
    });
    return *listening;
}

}  // namespace vandrel::testing
