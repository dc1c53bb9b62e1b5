#include "enroll_peer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <algorithm>
#include <mutex>
#include <thread>

namespace vandrel::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// The coroutines of the server hold a plain pointer: the state outlives them, since the io_context (its first
// member, destroyed last) destroys their frames.
struct EnrollPeer::State {
    asio::io_context io;
    asio::ssl::context tls{asio::ssl::context::tls_server};
    tcp::acceptor acceptor{io};
    std::thread thread;

    mutable std::mutex mutex;
    std::vector<EnrollAnswer> script;
    std::vector<RecordedRequest> requests;
    int connections = 0;
    // Touched on the server's thread only.
    bool released = false;
    std::vector<asio::steady_timer*> held;

    EnrollAnswer next_answer() {
        std::lock_guard lock(mutex);
        const auto index = static_cast<std::size_t>(connections++);
        if (script.empty()) {
            return {};
        }
        return script[std::min(index, script.size() - 1)];
    }
};

namespace {

asio::awaitable<void> hold_until_stopped(asio::io_context& io) {
    asio::steady_timer forever(io, std::chrono::hours(24));
    boost::system::error_code ignored;
    co_await forever.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

asio::awaitable<void> serve(EnrollPeer::State* state, tcp::socket socket) {
    auto answer = state->next_answer();
    if (answer.silence == EnrollAnswer::Silence::BeforeTls) {
        co_await hold_until_stopped(state->io);
        co_return;
    }
    beast::ssl_stream<tcp::socket> stream(std::move(socket), state->tls);
    co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);

    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    co_await http::async_read(stream, buffer, request, asio::use_awaitable);
    RecordedRequest recorded;
    recorded.method = std::string(request.method_string());
    recorded.target = std::string(request.target());
    for (const auto& field : request.base()) {
        recorded.fields.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    recorded.body = request.body();
    {
        std::lock_guard lock(state->mutex);
        state->requests.push_back(std::move(recorded));
    }

    if (answer.silence == EnrollAnswer::Silence::AfterRequest) {
        co_await hold_until_stopped(state->io);
        co_return;
    }
    if (answer.held && !state->released) {
        asio::steady_timer until_released(state->io, std::chrono::hours(24));
        state->held.push_back(&until_released);
        boost::system::error_code ignored;
        co_await until_released.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        std::erase(state->held, &until_released);
    }
    if (answer.delay.count() > 0) {
        asio::steady_timer timer(state->io, answer.delay);
        co_await timer.async_wait(asio::use_awaitable);
    }
    http::response<http::string_body> response;
    response.version(11);
    response.result(answer.status);
    response.set(http::field::connection, "close");
    if (!answer.content_type.empty()) {
        response.set(http::field::content_type, answer.content_type);
    }
    response.body() = answer.body;
    response.prepare_payload();
    co_await http::async_write(stream, response, asio::use_awaitable);
    boost::system::error_code ignored;
    co_await stream.async_shutdown(asio::redirect_error(asio::use_awaitable, ignored));
}

asio::awaitable<void> accept_loop(EnrollPeer::State* state) {
    for (;;) {
        boost::system::error_code error;
        auto socket = co_await state->acceptor.async_accept(asio::redirect_error(asio::use_awaitable, error));
        if (error) {
            co_return;
        }
        // A client that gives up mid-exchange ends only its own connection.
        auto on_end = [](std::exception_ptr) {};
        asio::co_spawn(state->io, serve(state, std::move(socket)), on_end);
    }
}

}  // namespace

EnrollPeer::EnrollPeer(const TestCa& ca, std::vector<EnrollAnswer> script)
    : state_(std::make_shared<State>()) {
    state_->script = std::move(script);
    state_->tls.use_certificate_chain_file(ca.server_certificate.string());
    state_->tls.use_private_key_file(ca.server_key.string(), asio::ssl::context::pem);
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    state_->acceptor.open(endpoint.protocol());
    state_->acceptor.bind(endpoint);
    state_->acceptor.listen();
    asio::co_spawn(state_->io, accept_loop(state_.get()), asio::detached);
    state_->thread = std::thread([state = state_.get()] { state->io.run(); });
}

EnrollPeer::~EnrollPeer() {
    state_->io.stop();
    state_->thread.join();
}

std::uint16_t EnrollPeer::port() const {
    return state_->acceptor.local_endpoint().port();
}

std::string EnrollPeer::base_url() const {
    return "https://localhost:" + std::to_string(port());
}

std::vector<RecordedRequest> EnrollPeer::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

int EnrollPeer::connections() const {
    std::lock_guard lock(state_->mutex);
    return state_->connections;
}

void EnrollPeer::release() {
    asio::post(state_->io, [state = state_.get()] {
        state->released = true;
        for (auto* timer : state->held) {
            timer->cancel();
        }
    });
}

std::string enroll_success_body(std::string_view password) {
    return std::string(
               R"({"gateway_uuid":"6f1c2a4e-9d3b-4c5a-8e7f-0a1b2c3d4e5f","mqtt_broker":"mqtts://broker.example.net:8883",)") +
           R"("port":8883,"protocol_version":"5","username":"gw-user","password":")" + std::string(password) +
           R"(","client_id":"gw-client","publish_topics":["device/x/event"],"subscribe_topics":[]})";
}

}  // namespace vandrel::testing
