/*
 * Builds one MQTT stack and runs it as four coroutines joined by channels. The event loop hands
 * CONNACKs to the outgoing task and incoming publishes to the inbound task, which passes commands
 * out through the returned receiver. Messages the caller sends on the returned publisher channel
 * go to the outgoing task. The cleanup task shares the response map with the inbound and outgoing
 * tasks and the duplicate set with the inbound task, so both are held by shared_ptr. Every task
 * watches the same cancellation token.
 */
#include "connector.hpp"

#include "async/select.hpp"
#include "async/timer.hpp"
#include "connector/eventloop.hpp"
#include "connector/inbound_task.hpp"
#include "connector/mqtt_client.hpp"
#include "connector/outgoing.hpp"
#include "log/log.hpp"
#include "mqtt_log_targets.hpp"

#include <boost/asio/co_spawn.hpp>

#include <exception>

namespace vandrel::mqtt {

void spawn_stack_task(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task,
                      std::string_view target) {
    // The task runs detached, and the completion handler sees a null pointer when it ends
    // normally. target is captured as a view, so the text it refers to must outlive the task.
    boost::asio::co_spawn(executor, std::move(task), [target](std::exception_ptr error) {
        if (!error) {
            return;
        }
        try {
            // Rethrown only to reach the message; anything not derived from std::exception is
            // logged without one.
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            log::error(target, "MQTT stack task ended with an exception: {}", e.what());
        } catch (...) {
            log::error(target, "MQTT stack task ended with an unknown exception");
        }
    });
}

boost::asio::awaitable<void> run_mqtt_cleanup(async::CancellationToken mqtt_stack_token,
                                              std::shared_ptr<ResponseMap> routes,
                                              std::shared_ptr<DedupSet> dedup,
                                              std::chrono::nanoseconds period) {
    for (;;) {
        // A new timer is started each round, so purges are one period apart counted from the end
        // of the last purge. Index 1 is the cancellation.
        auto first = co_await async::select(async::timer_after(period), async::cancelled(mqtt_stack_token));
        if (first.index() == 1) {
            log::info(kConnectorTarget,
                      "Stop execution of MQTT publish requests, cancellation token received.");
            co_return;
        }
        routes->purge_expired();
        dedup->purge_stale();
    }
}

boost::system::result<MqttStackEnds, MqttConnectorError> start_mqtt_stack_tasks(
    const MqttConfig& config, const MqttStackOptions& options,
    const async::CancellationToken& mqtt_stack_token, const boost::asio::any_io_executor& executor) {
    ClientOptions client_options;
    client_options.host = config.broker_address;
    client_options.port = config.broker_port;
    client_options.client_id = config.client_id;
    client_options.keep_alive = config.keep_alive;
    client_options.user = config.user;
    client_options.password = config.password;
    // Without TLS no trust anchors are looked up; trust given in the options (tests) skips the
    // platform lookup.
    if (config.use_tls) {
        if (options.trust) {
            client_options.tls = options.trust;
        } else {
            auto trust = load_platform_trust();
            if (!trust) {
                // Returning here, before any channel exists or any task is spawned, leaves nothing
                // running.
                return trust.error();
            }
            client_options.tls = std::move(*trust);
        }
    }
    auto session = MqttSession::create(client_options);
    if (!session) {
        return session.error();
    }
    // connection_timeout holds whole seconds from the settings: with 100, one connection attempt
    // gets 100 s.
    auto client = make_mqtt_client(std::move(*session), std::chrono::seconds(config.connection_timeout));
    // The handle's byte count, shared with the running stack, so the caller reads what the stack
    // holds at that moment.
    std::shared_ptr<const OutboundBytes> outbound = client.handle.bytes();
    auto topics = make_mqtt_topics(config.gateway_id);

    log::debug(kConnectorTarget, "Setting up mqtt channels");
    auto [publisher_channel_sender, publisher_channel_receiver] =
        async::unbounded_channel<common::OutboundMessage>();
    auto [incoming_publish_channel_sender, incoming_publish_channel_receiver] =
        async::unbounded_channel<IncomingPublish>();
    auto [connack_channel_sender, connack_channel_receiver] = async::unbounded_channel<ConnAck>();
    auto [inbound_command_channel_sender, inbound_command_channel_receiver] =
        async::unbounded_channel<common::SkarnoldCommand>();
    // Starts at false; only the event loop, which receives the sender, changes it.
    auto [mqtt_status_watch_sender, mqtt_status_watch_receiver] = async::watch(false);
    auto routes = std::make_shared<ResponseMap>(options.route_lifetime);
    auto dedup = std::make_shared<DedupSet>(options.dedup_window);

    log::debug(kConnectorTarget, "Start cleanup task");
    spawn_stack_task(executor, run_mqtt_cleanup(mqtt_stack_token, routes, dedup, options.cleanup_period),
                     kConnectorTarget);
    log::debug(kConnectorTarget, "Start inbound handler task");
    spawn_stack_task(executor,
                     run_mqtt_inbound(routes, dedup, std::move(incoming_publish_channel_receiver),
                                      std::move(inbound_command_channel_sender), mqtt_stack_token),
                     kConnectorTarget);
    log::debug(kConnectorTarget, "Start outbound handler task");
    spawn_stack_task(
        executor,
        run_mqtt_outgoing(std::move(topics), client.handle, routes, std::move(connack_channel_receiver),
                          std::move(publisher_channel_receiver), mqtt_stack_token, options.backlog_bytes),
        kConnectorTarget);
    log::debug(kConnectorTarget, "Start eventloop task");
    spawn_stack_task(executor,
                     run_mqtt_event_loop(std::move(client.event_loop), std::move(connack_channel_sender),
                                         std::move(incoming_publish_channel_sender),
                                         std::move(mqtt_status_watch_sender), mqtt_stack_token, options),
                     kConnectorTarget);
    // The caller gets the ends that no task took: the publisher sender, the command receiver, the
    // status receiver and the byte count.
    return MqttStackEnds{std::move(publisher_channel_sender), std::move(inbound_command_channel_receiver),
                         std::move(mqtt_status_watch_receiver), std::move(outbound)};
}

}  // namespace vandrel::mqtt
