/*
 * Runs the inbound task as a single loop. Each turn waits for either the next publish or the
 * stack's cancellation, and passes the publish through `accept_publish` together with the shared
 * route map and dedup set. Only the accepted commands go on to the command forwarder. A failed
 * hand-over is logged, and the loop goes on.
 */
#include "connector/inbound_task.hpp"
#include "async/select.hpp"
#include "log/log.hpp"
#include "mqtt_log_targets.hpp"

namespace vandrel::mqtt {

boost::asio::awaitable<void> run_mqtt_inbound(
    std::shared_ptr<ResponseMap> routes, std::shared_ptr<DedupSet> dedup,
    async::Receiver<IncomingPublish> incoming_publish_channel,
    async::UnboundedSender<common::SkarnoldCommand> inbound_command_channel,
    async::CancellationToken mqtt_stack_token) {
    // One generator serves the task's whole life and is seeded once. `accept_publish` draws the
    // random ids of commands other than `Nymea` from it.
    std::mt19937 rng{std::random_device{}()};
    for (;;) {
        auto event = co_await async::select(async::item_from(incoming_publish_channel),
                                            async::cancelled(mqtt_stack_token));
        // Index 1 is the cancellation branch of the select. Index 0 carries the publish.
        if (event.index() == 1) {
            log::info(kInboundTarget,
                      "Stop execution of MQTT publish requests, cancellation token received.");
            co_return;
        }
        auto accepted = accept_publish(std::move(std::get<0>(event)), *routes, *dedup, rng);
        if (!accepted) {
            continue;
        }
        if (auto sent = inbound_command_channel.send(std::move(*accepted)); !sent) {
            log::error(kInboundTarget, "Failed to send skarnold command: {}", sent.error().to_string());
        }
    }
}

}  // namespace vandrel::mqtt
