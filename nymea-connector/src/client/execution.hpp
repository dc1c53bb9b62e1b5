#pragma once

// Carries out one request of `nymea_request_channel`: a periodic-data query answered on its one-shot, a cloud
// command answered on `forward_channel` (always, also when it fails), or a cloud configuration notice that is
// only logged.

#include "async/channel.hpp"
#include "client/client.hpp"
#include "client/request.hpp"
#include "json/codec.hpp"
#include "model/cloud_command.hpp"
#include "model/outbound.hpp"
#include "nymea/enums.hpp"
#include "nymea/thing.hpp"

#include <boost/asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>

namespace vandrel::nymea {

// Reply params of "Integrations.ExecuteAction".
struct ExecuteAction {
    std::optional<std::string> display_message;
    ThingError thing_error = ThingError::ThingErrorNoError;
};

// Reply params of "Integrations.SetThingSettings".
struct SetThingSettings {
    ThingError thing_error = ThingError::ThingErrorNoError;
};

// The param nymead gets for a cloud value: its text form, without surrounding quotes and backslashes, as a
// JSON string whatever the kind of the value.
Param quantity_param(json::Uuid param_type_id, const common::Quantity& value);

// None for "ThingErrorNoError", the error's name otherwise.
std::optional<std::string> thing_error_text(ThingError error);

// {"actionTypeId", "params" (null without arguments), "thingId"}
nlohmann::json execute_action_params(const common::CommandInvocation& invocation);
// {"settings" (an array, empty without updates), "thingId"}
nlohmann::json set_thing_settings_params(const common::SettingsPatch& patch);

// INFO "Received CloudConfigurationChanged notification: cloud_enabled=.., ..".
void log_cloud_configuration_changed(const CloudConfiguration& config);

common::OutboundMessage invoke_command_answer(common::NymeaId id, ExecuteAction reply);
common::OutboundMessage update_settings_answer(common::NymeaId id, const SetThingSettings& reply);

boost::asio::awaitable<void> forward_requests_task(NymeaConnectorRequest request,
                                                   std::shared_ptr<NymeaClient> client,
                                                   async::UnboundedSender<common::OutboundMessage> forward);

}  // namespace vandrel::nymea

namespace vandrel::json {

template <>
struct RecordDesc<nymea::ExecuteAction> {
    using T = nymea::ExecuteAction;
    static constexpr std::string_view name = "ExecuteAction";
    static constexpr auto fields =
        std::make_tuple(field("displayMessage", &T::display_message), field("thingError", &T::thing_error));
};

template <>
struct RecordDesc<nymea::SetThingSettings> {
    using T = nymea::SetThingSettings;
    static constexpr std::string_view name = "SetThingSettings";
    static constexpr auto fields = std::make_tuple(field("thingError", &T::thing_error));
};

}  // namespace vandrel::json
