/*
 * Wires up the nymea client and runs it until its fetch loop returns. A retrying connection task
 * on its own strand takes requests from a priority queue and a normal queue, both fed by one
 * shared NymeaClient, and pushes Batches to a reader task. The reader task works with the client's
 * pending requests and feeds the notification channel that nymea_fetch_loop drains, while the
 * fetch loop also serves nymea_request_channel and dispatches to the targets.
 */
#include "run.hpp"

#include "client/connection.hpp"
#include "client/dispatch.hpp"
#include "client/pending.hpp"
#include "log/log.hpp"
#include "nymea_log_targets.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

namespace vandrel::nymea {

namespace {

constexpr std::size_t kNotificationCapacity = 100;
constexpr std::size_t kBatchCapacity = 100;

}  // namespace

boost::asio::awaitable<void> run_nymea_client(
    std::string nymea_addr, async::Receiver<NymeaConnectorRequest> nymea_request_channel,
    async::UnboundedSender<common::OutboundMessage> forward_channel,
    async::UnboundedSender<CloudConfiguration> cloud_config_channel, std::shared_ptr<PowerAverager> averager,
    async::Notify thing_change_notify, async::CancellationToken token,
    std::shared_ptr<ServerUuidCell> server_uuid_cell, ClientOptions options) {
    auto [notification_sender, notification_receiver] =
        async::channel<common::NymeaResponse>(kNotificationCapacity);
    // Carries batches from the connection task to the reader task.
    auto [batch_sender, batch_receiver] = async::channel<Batch>(kBatchCapacity);
    auto request_queue = make_request_queue();
    // Two queues: the client gets both senders and the connection task gets both receivers.
    auto priority_queue = make_request_queue();
    auto client = std::make_shared<NymeaClient>(request_queue.sender, priority_queue.sender,
                                                std::move(server_uuid_cell), options.reply_timeout);
    log::info(kClientTarget, "Nymea Client was created.");

    const auto executor = co_await boost::asio::this_coro::executor;
    // cloud_config_channel, token and client are copied here because they are moved or shared
    // later; the backoff is built from 1 s, 60 s and 2.
    RetryInputs retry{nymea_addr,
                      common::RetryBackoff{common::BackoffDuration::from_secs(1),
                                           common::BackoffDuration::from_secs(60), 2},
                      token,
                      client,
                      cloud_config_channel,
                      priority_queue.receiver,
                      request_queue.receiver,
                      std::move(batch_sender),
                      std::move(options)};
    // The connection's socket, tasks and timers share one strand.
    boost::asio::co_spawn(boost::asio::make_strand(executor), run_with_retry(std::move(retry)),
                          boost::asio::detached);
    // Runs on the plain executor, not on the connection's strand.
    boost::asio::co_spawn(executor,
                          reader_task(std::move(batch_receiver), token, client->pending_requests,
                                      std::move(notification_sender)),
                          boost::asio::detached);

    // Named rather than braced inside the co_await: g++ 12 destroys such temporaries twice.
    DispatchTargets targets{std::move(forward_channel), std::move(cloud_config_channel), std::move(averager),
                            std::move(thing_change_notify)};
    // The spawned tasks are detached, so this co_await is what keeps the function running; it
    // returns when the fetch loop does.
    co_await nymea_fetch_loop(client, std::move(nymea_request_channel), std::move(notification_receiver),
                              std::move(targets), std::move(token));
    log::info(kClientTarget, "Nymea Client is exiting.");
}

}  // namespace vandrel::nymea
