/*
 * Fetches nymead's cloud preferences once, within a deadline. fetch_initial_cloud_configuration
 * spawns a detached expire_at task, which cancels an "expired" token at the deadline unless a
 * "finished" token is cancelled first. It runs request_cloud_configuration under with_cancellation
 * on the expired token. read_cloud_configuration_reply turns the reply into a CloudConfiguration
 * or an error text. report logs either result and forwards a success to the supervisor's config
 * channel.
 */
#include "nymea_link/initial_fetch.hpp"

#include "async/cancellation.hpp"
#include "async/timer.hpp"
#include "async/with_cancellation.hpp"
#include "client/ask.hpp"
#include "daemon_log_targets.hpp"
#include "json/error.hpp"
#include "log/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <utility>

namespace vandrel::daemon {

namespace {

using FetchResult = boost::system::result<nymea::CloudConfiguration, std::string>;

boost::asio::awaitable<FetchResult> request_cloud_configuration(
    async::Sender<nymea::NymeaConnectorRequest> nymea_request_channel) {
    nymea::RpcRequest request{std::nullopt, "Hems.GetCloudConfiguration", std::nullopt};
    // No timeout is passed here; the deadline is applied by the cancellation of the surrounding
    // with_cancellation.
    auto asked = co_await nymea::ask(nymea_request_channel, std::move(request));
    if (!asked) {
        // Only Closed is reported as a send failure. Any other ask error gets the fixed
        // receive-failure text.
        if (asked.error() == nymea::AskError::Closed) {
            co_return FetchResult(boost::system::in_place_error,
                                  fmt::format("Failed to send GetCloudConfiguration request: {}",
                                              async::to_string(async::ChannelError::Closed)));
        }
        co_return FetchResult(boost::system::in_place_error,
                              "Failed to receive GetCloudConfiguration response: RecvError(())");
    }
    co_return read_cloud_configuration_reply(*asked);
}

// Cancels `expired` when the deadline passes, unless `finished` is cancelled first.
boost::asio::awaitable<void> expire_at(async::CancellationToken expired, async::CancellationToken finished,
                                       std::chrono::steady_clock::time_point deadline) {
    // reached is true only when the deadline came before finished was cancelled; only then is the
    // exchange abandoned.
    const bool reached = co_await async::sleep_until(finished, deadline);
    if (reached) {
        expired.cancel();
    }
}

void report(const FetchResult& fetched,
            const async::UnboundedSender<nymea::CloudConfiguration>& cloud_config_channel) {
    if (!fetched) {
        log::warn(kRunTarget, "Failed to fetch initial cloud configuration: {}", fetched.error());
        return;
    }
    log::write(log::Level::Info, kRunTarget,
               {{"cloud_enabled", fetched->cloud_enabled ? "true" : "false"},
                {"energy_monitoring_enabled", fetched->energy_monitoring_enabled ? "true" : "false"}},
               "Initial cloud configuration fetched");
    // A failed send is logged once and not retried, so the supervisor then waits for a change
    // notification.
    auto sent = cloud_config_channel.send(*fetched);
    if (!sent) {
        log::error(kRunTarget, "Failed to send initial cloud config to supervisor: {}",
                   sent.error().to_string());
    }
}

}  // namespace

FetchResult read_cloud_configuration_reply(const nymea::NymeaReply& reply) {
    auto failed = [](std::string text) {
        return FetchResult(boost::system::in_place_error, std::move(text));
    };
    if (reply.status != common::NymeaResponseStatus::Success) {
        // The error is embedded as "Some(<quoted JSON>)", or as "None" when nymead sent none.
        const std::string error = reply.error ? "Some(" + json::debug_quoted(*reply.error) + ")" : "None";
        return failed("GetCloudConfiguration request failed: " + error);
    }
    if (!reply.params) {
        return failed("No params in response");
    }
    // Params that are not an object, such as an array, get the same missing-key text as an object
    // without the key.
    if (!reply.params->is_object() || !reply.params->contains("cloudConfiguration")) {
        return failed("Missing 'cloudConfiguration' key in response");
    }
    auto config = nymea::deserialize_cloud_configuration(reply.params->at("cloudConfiguration"));
    if (!config) {
        return failed("Failed to parse CloudConfiguration: " + config.error().message);
    }
    return *config;
}

boost::asio::awaitable<void> fetch_initial_cloud_configuration(
    async::Sender<nymea::NymeaConnectorRequest> nymea_request_channel,
    async::UnboundedSender<nymea::CloudConfiguration> cloud_config_channel,
    std::chrono::nanoseconds deadline) {
    // Taken first, so the deadline also covers spawning the timer and waiting for room in the
    // request channel.
    const auto expiry = std::chrono::steady_clock::now() + deadline;
    log::info(kRunTarget, "Fetching initial cloud configuration from Nymea...");

    async::CancellationToken expired;
    async::CancellationToken finished;
    auto executor = co_await boost::asio::this_coro::executor;
    // Detached, so nothing waits on it. It ends at the deadline or as soon as finished is
    // cancelled.
    boost::asio::co_spawn(executor, expire_at(expired, finished, expiry), boost::asio::detached);
    // Abandoning the exchange drops the reply receiver, so a late reply is not delivered here.
    auto fetched = co_await async::with_cancellation(
        expired, request_cloud_configuration(std::move(nymea_request_channel)));
    // Cancelled on both outcomes, so the timer task stops now instead of sleeping until the
    // deadline. After expiry it has no further effect.
    finished.cancel();

    // An empty result means the expired token abandoned the exchange before a reply came.
    if (!fetched) {
        log::warn(kRunTarget,
                  "Timed out (15 s) waiting for initial cloud configuration. MQTT will not start until a "
                  "CloudConfigurationChanged notification is received.");
        co_return;
    }
    report(*fetched, cloud_config_channel);
}

}  // namespace vandrel::daemon
