/*
 * Starts the full nymea client coroutine on a four-thread pool against the in-process peer, and
 * hands it fresh channels plus a shared averager, notify, cancellation token and server-uuid cell,
 * the same inputs the daemon supplies. A test pushes requests through `submit` or `periodic`. It
 * then polls the forwarded-message and configuration receivers through `eventually`, so a read
 * waits up to its limit and yields nothing when the limit passes. Back-off is made quick and
 * deterministic: jitter is zero, each requested delay is recorded under a mutex, and only 20 ms is
 * actually slept. `stop` cancels the shared token and waits for the client's future, and the
 * destructor calls it.
 */
#pragma once

// Runs the whole nymea client on a pool of threads against the in-process nymead peer, with the channels and
// shared objects the daemon's run loop would hand it. Back-off sleeps are recorded and shortened.

#include "eventually.hpp"
#include "nymead_peer.hpp"
#include "run.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <mutex>
#include <vector>

namespace vandrel::nymea::test {

using namespace std::chrono_literals;
using vandrel::testing::eventually;

// Reply body for `Hems.GetCloudConfiguration`: cloud connection and energy monitoring on, research
// data off.
inline const nlohmann::json kCloudConfigurationReply{
    {"cloudConfiguration",
     {{"cloudConnectionEnabled", true}, {"energyMonitoringEnabled", true}, {"researchDataEnabled", false}}}};

// A peer that answers the whole handshake.
inline void answer_cloud_configuration(testing::NymeadPeer& peer) {
    // The reply list holds a single success reply that carries `kCloudConfigurationReply`.
    peer.on("Hems.GetCloudConfiguration", {testing::Reply::success(kCloudConfigurationReply)});
}

class ClientRun {
  public:
    // The test's helper tasks from `run` share these four threads with the client.
    explicit ClientRun(std::uint16_t port, ClientOptions options = {}) : pool_(4) {
        // With zero jitter, the recorded delays depend only on the client's back-off schedule and
        // not on chance.
        options.backoff_jitter = [] { return 0u; };
        // Runs on pool threads while `delays()` reads from the test thread, hence the mutex. The
        // requested delay is only recorded, and 20 ms is returned as the time slept, so retries
        // follow each other quickly.
        options.backoff_sleep = [this](common::BackoffDuration delay) {
            std::lock_guard lock(mutex_);
            delays_.push_back(delay);
            return std::chrono::nanoseconds(std::chrono::milliseconds(20));
        };
        // Only a timeout left at exactly 30 s is cut to 5 s; any other value the caller chose
        // passes through unchanged.
        if (options.reply_timeout == std::chrono::seconds(30)) {
            options.reply_timeout = std::chrono::seconds(5);
        }
        // The request channel holds 64 entries, so `submit` throws once 64 requests wait unread.
        // The forward and config channels have no bound.
        auto [request_sender, request_receiver] = async::channel<NymeaConnectorRequest>(64);
        auto [forward_sender, forward_receiver] = async::unbounded_channel<common::OutboundMessage>();
        auto [config_sender, config_receiver] = async::unbounded_channel<CloudConfiguration>();
        // The test keeps the request sender and the two receivers, and the opposite ends go to the
        // client.
        requests.emplace(std::move(request_sender));
        forwarded = std::make_unique<async::Receiver<common::OutboundMessage>>(std::move(forward_receiver));
        configs = std::make_unique<async::Receiver<CloudConfiguration>>(std::move(config_receiver));
        // `ended_` becomes ready when `run_nymea_client` returns. If the coroutine throws, the
        // exception is stored in the future.
        ended_ = boost::asio::co_spawn(
            pool_,
            run_nymea_client("127.0.0.1:" + std::to_string(port), std::move(request_receiver),
                             std::move(forward_sender), std::move(config_sender), averager,
                             thing_change_notify, token, uuid_cell, std::move(options)),
            boost::asio::use_future);
    }

    ~ClientRun() { stop(); }
    ClientRun(const ClientRun&) = delete;
    ClientRun& operator=(const ClientRun&) = delete;

    // Cancels the token; true when the client task returned.
    bool stop() {
        token.cancel();
        // False when the future holds no state, or when the client has not returned within 10 s of
        // the cancel.
        return ended_.valid() && ended_.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    }

    // Runs a task on the client's pool and waits for it.
    template <class T>
    T run(boost::asio::awaitable<T> task) {
        // The task runs on the client's pool; `get` rethrows any exception the task ended with,
        // and a task still running after 20 s makes this throw instead.
        auto result = boost::asio::co_spawn(pool_, std::move(task), boost::asio::use_future);
        if (result.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            throw std::runtime_error("task did not end");
        }
        return result.get();
    }

    // A periodic-data request and what its requester receives.
    async::oneshot::ReceiveResult<NymeaReply> periodic(RpcRequest request) {
        // The client answers through the oneshot sender that travels inside `PeriodicData`; the
        // test thread blocks on the receiver via `run`.
        auto [sender, receiver] = async::oneshot::channel<NymeaReply>();
        submit(PeriodicData{std::move(request), std::move(sender)});
        return run(receiver.receive());
    }

    void submit(NymeaConnectorRequest request) {
        // Never waits for room: a full channel is reported as an exception.
        if (!requests->try_send(std::move(request))) {
            throw std::runtime_error("request channel full");
        }
    }

    std::optional<common::OutboundMessage> next_forwarded(std::chrono::milliseconds limit = 5s) {
        std::optional<common::OutboundMessage> found;
        // Each poll overwrites `found`, so after a timeout it is the empty result of the last
        // attempt.
        eventually([&] { return (found = forwarded->try_receive()).has_value(); }, limit);
        return found;
    }

    std::optional<CloudConfiguration> next_config(std::chrono::milliseconds limit = 5s) {
        std::optional<CloudConfiguration> found;
        eventually([&] { return (found = configs->try_receive()).has_value(); }, limit);
        return found;
    }

    // The cell is read inside a coroutine on the client's pool, because `read` must be awaited.
    std::optional<json::Uuid> server_uuid() {
        return run(
            [](std::shared_ptr<ServerUuidCell> cell) -> boost::asio::awaitable<std::optional<json::Uuid>> {
                auto value = co_await cell->read();
                co_return *value;
            }(uuid_cell));
    }

    // Returns a copy taken under the lock, so the client can keep appending while the test
    // inspects it.
    std::vector<common::BackoffDuration> delays() const {
        std::lock_guard lock(mutex_);
        return delays_;
    }

    std::optional<async::Sender<NymeaConnectorRequest>> requests;
    std::unique_ptr<async::Receiver<common::OutboundMessage>> forwarded;
    std::unique_ptr<async::Receiver<CloudConfiguration>> configs;
    // The averager, notify, token and uuid cell are the same objects the client was given, so
    // tests can observe them or act on them directly.
    std::shared_ptr<PowerAverager> averager = std::make_shared<PowerAverager>();
    async::Notify thing_change_notify;
    async::CancellationToken token;
    std::shared_ptr<ServerUuidCell> uuid_cell = std::make_shared<ServerUuidCell>();

  private:
    mutable std::mutex mutex_;
    std::vector<common::BackoffDuration> delays_;
    std::future<void> ended_;
    // Last, so that it goes first: its tasks use everything above.
    boost::asio::thread_pool pool_;
};

// The answer a cloud command got: its paired id and, for a `Nymea` payload, the success value or error text.
struct CloudAnswer {
    common::NymeaId id;
    std::optional<nlohmann::json> value;
    std::optional<std::string> error;
};

// No answer when the message is not a `Response`. An `Ok` fills `value`. Any other variant is read
// as `Err` through `std::get`, which throws `std::bad_variant_access` if it holds something else.
inline std::optional<CloudAnswer> nymea_answer(const common::OutboundMessage& message) {
    const auto* response = std::get_if<common::OutboundMessage::Response>(&message.value);
    if (!response) {
        return std::nullopt;
    }
    const auto* nymea = std::get_if<common::outbound::NymeaResponse>(&response->payload.value);
    if (!nymea) {
        return CloudAnswer{response->id, std::nullopt, std::nullopt};
    }
    if (const auto* ok = std::get_if<common::outbound::NymeaResponse::Ok>(&nymea->value)) {
        return CloudAnswer{response->id, ok->value, std::nullopt};
    }
    return CloudAnswer{response->id, std::nullopt,
                       std::get<common::outbound::NymeaResponse::Err>(nymea->value).text};
}

}  // namespace vandrel::nymea::test
