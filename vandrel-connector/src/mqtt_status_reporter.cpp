/*
 * Reports the state of the MQTT link to nymead through "Hems.SetMqttConnectionStatus" requests on
 * the nymea request channel. send_mqtt_connection_status sends one request and waits up to a
 * timeout for its reply. Every outcome ends in a log record, and nothing is returned to the
 * caller. run_mqtt_status_reporter reports the watch's current value once, then waits in a loop on
 * watch changes, a heartbeat timer and the stack's cancellation token. It keeps last_reported so
 * that only real changes are sent, repeats "connected" on each tick while connected, and sends a
 * final false when cancelled.
 */
#include "mqtt_status_reporter.hpp"

#include "async/select.hpp"
#include "async/timer.hpp"
#include "client/ask.hpp"
#include "daemon_log_targets.hpp"
#include "json/debug.hpp"
#include "log/log.hpp"

namespace vandrel::daemon {

boost::asio::awaitable<void> send_mqtt_connection_status(
    const async::Sender<nymea::NymeaConnectorRequest>& nymea_request_channel, bool connected,
    std::chrono::nanoseconds reply_timeout) {
    // Building the request can fail; in that case nothing is sent and the report ends with a
    // warning.
    auto request =
        nymea::new_rpc_request("Hems.SetMqttConnectionStatus", nlohmann::json{{"connected", connected}});
    if (!request) {
        log::warn(kStatusReporterTarget, "Failed to build SetMqttConnectionStatus request: {}",
                  request.error().to_string());
        co_return;
    }
    // Each of the three failures below is only logged and the coroutine returns, so one lost
    // report never stops the reporter loop.
    auto asked = co_await nymea::ask(nymea_request_channel, std::move(*request), reply_timeout);
    if (!asked) {
        switch (asked.error()) {
            case nymea::AskError::Closed:
                log::warn(kStatusReporterTarget,
                          "Failed to send SetMqttConnectionStatus to nymea (connected={}): {}", connected,
                          async::to_string(async::ChannelError::Closed));
                break;
            case nymea::AskError::Dropped:
                log::warn(kStatusReporterTarget,
                          "Oneshot for SetMqttConnectionStatus(connected={}) was dropped: {}", connected,
                          nymea::reply_receive_debug(async::ChannelError::Closed));
                break;
            case nymea::AskError::TimedOut:
                log::warn(kStatusReporterTarget,
                          "Timed out waiting for SetMqttConnectionStatus(connected={}) ack from nymea",
                          connected);
                break;
        }
        co_return;
    }
    // A reply arrived. A status other than Success carries nymea's error JSON, which is logged in
    // its debug form.
    if (asked->status == common::NymeaResponseStatus::Success) {
        log::debug(kStatusReporterTarget, "SetMqttConnectionStatus(connected={}) acknowledged by nymea",
                   connected);
    } else {
        log::warn(kStatusReporterTarget, "SetMqttConnectionStatus(connected={}) failed on nymea side: {}",
                  connected, json::debug_text(asked->error));
    }
}

boost::asio::awaitable<void> run_mqtt_status_reporter(
    async::WatchReceiver<bool> mqtt_status_watch,
    async::Sender<nymea::NymeaConnectorRequest> nymea_request_channel,
    async::CancellationToken mqtt_stack_token, StatusReporterTimings timings) {
    log::info(kStatusReporterTarget, "MQTT status reporter started");
    // The first report goes out whatever the value is, even false, so nymead learns the state as
    // soon as a stack starts.
    bool last_reported = mqtt_status_watch.borrow();
    co_await send_mqtt_connection_status(nymea_request_channel, last_reported, timings.reply_timeout);
    // The first tick is due at once and taken now, so the first heartbeat follows one period later; ticks
    // missed while a report runs come one after another.
    auto next_tick = std::chrono::steady_clock::now() + timings.heartbeat;
    for (;;) {
        auto event = co_await async::select(async::changed(mqtt_status_watch), async::timer_at(next_tick),
                                            async::cancelled(mqtt_stack_token));
        if (event.index() == 0) {
            if (std::get<0>(event) == async::WatchEvent::Closed) {
                log::info(kStatusReporterTarget, "MQTT status watch channel closed; reporter exiting");
                log::info(kStatusReporterTarget, "MQTT status reporter stopped");
                co_return;
            }
            const bool now = mqtt_status_watch.borrow();
            // A wake whose value equals the last report sends nothing. For example, a watch that
            // went false, true, false before this read still reads false.
            if (now == last_reported) {
                continue;
            }
            log::write(log::Level::Debug, kStatusReporterTarget, {{"connected", now ? "true" : "false"}},
                       "MQTT connection status changed");
            co_await send_mqtt_connection_status(nymea_request_channel, now, timings.reply_timeout);
            // Updated after the send whether or not nymead acknowledged it, so a failed report is
            // not resent on its own; only a heartbeat repeats true.
            last_reported = now;
        } else if (event.index() == 1) {
            // Counted from the previous deadline, not from now. With a 10 s heartbeat started at
            // t, ticks fall at t+10, t+20 and so on, even if a report took 3 s.
            next_tick += timings.heartbeat;
            // While disconnected the ticks pass silently; only "connected" is repeated as a
            // heartbeat.
            if (last_reported) {
                log::debug(kStatusReporterTarget,
                           "Sending MQTT connection status heartbeat (connected=true)");
                co_await send_mqtt_connection_status(nymea_request_channel, true, timings.reply_timeout);
            }
        } else {
            // Cancellation sends false regardless of last_reported, so nymead never keeps a stale
            // "connected" after the stack stops.
            log::info(kStatusReporterTarget,
                      "MQTT status reporter cancelled; sending final disconnected status");
            co_await send_mqtt_connection_status(nymea_request_channel, false, timings.reply_timeout);
            log::info(kStatusReporterTarget, "MQTT status reporter stopped");
            co_return;
        }
    }
}

}  // namespace vandrel::daemon
