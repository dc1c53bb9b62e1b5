/*
 * Carries out one `NymeaConnectorRequest` against a `NymeaClient` and routes the outcome.
 * `forward_requests_task` is the entry point. It answers a periodic-data query on the query's own
 * reply sender, and it only logs a cloud-configuration notice. A cloud command (`Skarnold`) goes
 * through `execute_command` to one of three executors. Each executor yields an `Answer`: either
 * the outbound message or a `CommandFailure` naming the failed step. Both outcomes are sent on the
 * forward channel, so the cloud always gets a reply under the command's id. Helpers build the JSON
 * params for `ExecuteAction` and `SetThingSettings` and turn their replies into outbound
 * responses.
 */
#include "client/execution.hpp"

#include "client/handshake.hpp"
#include "json/uuid.hpp"
#include "log/log.hpp"
#include "model/quantity.hpp"
#include "nymea_log_targets.hpp"

#include <boost/system/result.hpp>

#include <variant>

namespace vandrel::nymea {

namespace {

// `id_of` picks the param-type id from each item, letting both argument lists and setting updates
// reuse this loop. Output order follows input order.
std::vector<Param> quantity_params(const auto& items, const auto& id_of) {
    std::vector<Param> params;
    params.reserve(items.size());
    for (const auto& item : items) {
        params.push_back(quantity_param(id_of(item), item.value));
    }
    return params;
}

// A failed send is only logged. The answer is lost, and the task still ends normally.
void send_answer(const async::UnboundedSender<common::OutboundMessage>& forward,
                 common::OutboundMessage answer) {
    if (auto sent = forward.send(std::move(answer)); !sent) {
        log::error(kRunTarget, "Error sending mqtt response from nymea to cloud: {}",
                   sent.error().to_string());
    }
}

void send_error_answer(const async::UnboundedSender<common::OutboundMessage>& forward, common::NymeaId id,
                       std::string text) {
    // The request id goes into the log as a structured field, so failed commands can be matched to
    // their request.
    log::write(log::Level::Error, kRunTarget, {{"nymea.request_id", id.to_string()}},
               "Error handling skarnold command: {}", text);
    if (auto sent = forward.send(common::OutboundMessage::nymea_error(id, std::move(text))); !sent) {
        log::error(kRunTarget, "Error sending mapped error response from nymea to cloud: {}",
                   sent.error().to_string());
    }
}

boost::asio::awaitable<void> execute_periodic_data(PeriodicData request,
                                                   std::shared_ptr<NymeaClient> client) {
    // `false` requests normal priority. The request's `turn` is passed along with it.
    auto reply =
        co_await send_request(std::move(client), std::move(request.request), false, std::move(request.turn));
    if (!reply) {
        // Dropping the reply sender unsent is how the requester learns of the failure.
        log::error(kRunTarget, "Error sending periodic data request to nymea: {}", reply.error().to_string());
        co_return;
    }
    // If the requester has already gone, the send fails and hands back the item. That reply is
    // logged in its debug form.
    if (auto sent = request.reply.send(std::move(*reply)); !sent) {
        log::error(kRunTarget, "Error sending periodic data response from nymea to periodic data: {}",
                   reply_debug(sent.error().item));
    }
}

// Why a cloud command is answered with an error: the step that failed and its cause. Its text is the error
// value of the reply the cloud receives.
class CommandFailure {
  public:
    enum class Step { SendNymeaRequest, ConvertNymeaResponse, SendInvokeCommand, SendUpdateSettings };

    // Only for result types that need a default.
    CommandFailure() : CommandFailure(Step::SendNymeaRequest, NymeaClientError()) {}
    // The step prefixes the text; the cause is the client error that made that step fail.
    CommandFailure(Step step, NymeaClientError cause) : step_(step), cause_(std::move(cause)) {}
    // An id error can only come from converting a reply, so this constructor fixes the step to
    // `ConvertNymeaResponse`.
    explicit CommandFailure(common::NymeaIdError cause)
        : step_(Step::ConvertNymeaResponse), cause_(std::move(cause)) {}

    std::string to_string() const {
        // Both cause types offer `to_string`, so one generic lambda covers either alternative.
        const auto cause = std::visit([](const auto& error) { return error.to_string(); }, cause_);
        switch (step_) {
            case Step::SendNymeaRequest:
                return "Error sending Nymea RPC request: " + cause;
            case Step::ConvertNymeaResponse:
                return "Error converting Nymea RPC response to MQTT outbound message: " + cause;
            case Step::SendInvokeCommand:
                return "Error sending InvokeCommand to nymea: " + cause;
            case Step::SendUpdateSettings:
                // `SendUpdateSettings` leaves the switch and uses the final return.
                break;
        }
        return "Error sending UpdateSettings command to nymea: " + cause;
    }

  private:
    Step step_;
    std::variant<NymeaClientError, common::NymeaIdError> cause_;
};

// The answer for the cloud, or why it is an error reply.
using Answer = boost::system::result<common::OutboundMessage, CommandFailure>;

boost::asio::awaitable<Answer> execute_nymea(common::NymeaRequest request,
                                             std::shared_ptr<NymeaClient> client) {
    // The cloud's request id is reused as the JSON-RPC id, so nymead's reply carries the same id.
    RpcRequest rpc{request.id.value, std::move(request.method), std::move(request.params)};
    auto reply = co_await send_request(std::move(client), std::move(rpc), false);
    if (!reply) {
        co_return CommandFailure(CommandFailure::Step::SendNymeaRequest, reply.error());
    }
    // The raw reply becomes either an outbound message or an id error. An id error is passed back
    // as a conversion failure, not as a send failure.
    auto converted = common::nymea_response_into_result(std::move(*reply));
    if (auto* refused = std::get_if<common::NymeaIdError>(&converted)) {
        co_return CommandFailure(std::move(*refused));
    }
    co_return std::get<common::OutboundMessage>(std::move(converted));
}

boost::asio::awaitable<Answer> execute_invoke_command(common::NymeaId id,
                                                      const common::CommandInvocation& invocation,
                                                      std::shared_ptr<NymeaClient> client) {
    // The cloud command id is passed as the RPC id. The reply params are decoded into
    // `ExecuteAction` through its `RecordDesc`.
    auto reply = co_await call_rpc<ExecuteAction>(std::move(client), "Integrations.ExecuteAction",
                                                  execute_action_params(invocation), id.value, false);
    if (!reply) {
        co_return CommandFailure(CommandFailure::Step::SendInvokeCommand, reply.error());
    }
    co_return invoke_command_answer(id, std::move(*reply));
}

boost::asio::awaitable<Answer> execute_update_settings(common::NymeaId id, const common::SettingsPatch& patch,
                                                       std::shared_ptr<NymeaClient> client) {
    auto reply = co_await call_rpc<SetThingSettings>(std::move(client), "Integrations.SetThingSettings",
                                                     set_thing_settings_params(patch), id.value, false);
    if (!reply) {
        co_return CommandFailure(CommandFailure::Step::SendUpdateSettings, reply.error());
    }
    co_return update_settings_answer(id, *reply);
}

boost::asio::awaitable<Answer> execute_command(Skarnold& request, std::shared_ptr<NymeaClient> client) {
    auto& command = request.command.value;
    if (auto* nymea = std::get_if<common::NymeaRequest>(&command)) {
        co_return co_await execute_nymea(std::move(*nymea), std::move(client));
    }
    if (auto* invocation = std::get_if<common::CommandInvocation>(&command)) {
        co_return co_await execute_invoke_command(request.id, *invocation, std::move(client));
    }
    // A command that is neither a nymea request nor an invocation is read as a settings patch.
    // `std::get` throws if the variant holds anything else.
    co_return co_await execute_update_settings(request.id, std::get<common::SettingsPatch>(command),
                                               std::move(client));
}

}  // namespace

void log_cloud_configuration_changed(const CloudConfiguration& config) {
    log::info(
        kRunTarget,
        "Received CloudConfigurationChanged notification: cloud_enabled={}, energy_monitoring_enabled={}, "
        "research_data_enabled={}",
        config.cloud_enabled, config.energy_monitoring_enabled, config.research_data_enabled);
}

// Only the ends are trimmed, and inner quotes or backslashes stay. For example, text `"12.5"` with
// quotes has begin move past the opening quote and end stop before the closing one, giving the
// JSON string `12.5`. Text made only of such characters gives an empty string.
Param quantity_param(json::Uuid param_type_id, const common::Quantity& value) {
    const auto text = common::quantity_text(value);
    const auto strip = [](char c) { return c == '"' || c == '\\'; };
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && strip(text[begin])) {
        ++begin;
    }
    while (end > begin && strip(text[end - 1])) {
        --end;
    }
    return Param{param_type_id, nlohmann::json(text.substr(begin, end - begin))};
}

std::optional<std::string> thing_error_text(ThingError error) {
    if (error == ThingError::ThingErrorNoError) {
        return std::nullopt;
    }
    return std::string(to_string(error));
}

nlohmann::json execute_action_params(const common::CommandInvocation& invocation) {
    nlohmann::json params = nullptr;
    // Without arguments, `params` stays JSON null and is not turned into an empty list.
    if (!invocation.arguments.empty()) {
        params = param_to_value(
            quantity_params(invocation.arguments, [](const auto& a) { return a.param_type_id; }));
    }
    return nlohmann::json{{"actionTypeId", json::uuid_to_string(invocation.command_id)},
                          {"params", std::move(params)},
                          {"thingId", json::uuid_to_string(invocation.asset_id)}};
}

nlohmann::json set_thing_settings_params(const common::SettingsPatch& patch) {
    // `param_to_value` runs even when there are no updates, so `settings` is present in every
    // request.
    return nlohmann::json{
        {"settings", param_to_value(quantity_params(patch.updates, [](const auto& u) { return u.id; }))},
        {"thingId", json::uuid_to_string(patch.asset_id)}};
}

// A missing display message stays absent in the response. A thing error appears only when it is
// not `ThingErrorNoError`.
common::OutboundMessage invoke_command_answer(common::NymeaId id, ExecuteAction reply) {
    return common::OutboundMessage::response(
        common::ResponsePayload{common::InvokeCommandResponse{std::move(reply.display_message),
                                                              thing_error_text(reply.thing_error)}},
        id);
}

common::OutboundMessage update_settings_answer(common::NymeaId id, const SetThingSettings& reply) {
    return common::OutboundMessage::response(
        common::ResponsePayload{common::UpdateSettingsResponse{thing_error_text(reply.thing_error)}}, id);
}

boost::asio::awaitable<void> forward_requests_task(NymeaConnectorRequest request,
                                                   std::shared_ptr<NymeaClient> client,
                                                   async::UnboundedSender<common::OutboundMessage> forward) {
    if (auto* periodic = std::get_if<PeriodicData>(&request)) {
        co_await execute_periodic_data(std::move(*periodic), std::move(client));
        co_return;
    }
    if (auto* changed = std::get_if<CloudConfigurationChanged>(&request)) {
        log_cloud_configuration_changed(changed->cloud_configuration);
        co_return;
    }
    // The first two alternatives have returned by here, so the request is handled as a cloud
    // command. Both of the branches below send on `forward`, so the command always gets an answer.
    auto& skarnold = std::get<Skarnold>(request);
    auto answer = co_await execute_command(skarnold, std::move(client));
    if (!answer) {
        send_error_answer(forward, skarnold.id, answer.error().to_string());
        co_return;
    }
    send_answer(forward, std::move(*answer));
}

}  // namespace vandrel::nymea
