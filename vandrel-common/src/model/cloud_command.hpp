#pragma once

// Commands the cloud sends: the payload of a command publish is one document holding a
// `CloudCommand` whose only key names the variant.

#include "json/codec.hpp"
#include "json/debug.hpp"
#include "model/debug_forms.hpp"
#include "model/nymea_id.hpp"
#include "model/quantity.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vandrel::common {

struct NymeaRequest {
    NymeaId id;
    std::string method;
    std::optional<nlohmann::json> params;
};

struct CommandArgument {
    json::Uuid param_type_id{};
    Quantity value;
};

struct CommandInvocation {
    json::Uuid asset_id{};
    json::Uuid command_id{};
    std::vector<CommandArgument> arguments;
};

struct SettingUpdate {
    json::Uuid id{};
    Quantity value;
};

struct SettingsPatch {
    json::Uuid asset_id{};
    std::vector<SettingUpdate> updates;
};

// The command as the cloud sends it: the payload of one publish on the command topic.
struct CloudCommand {
    enum class Kind { Nymea, InvokeCommand, UpdateSettings };
    std::variant<NymeaRequest, CommandInvocation, SettingsPatch> value;

    Kind kind() const { return static_cast<Kind>(value.index()); }
};

// An inbound command with the id its response is routed under: the item of `inbound_command_channel`.
struct SkarnoldCommand {
    NymeaId id;
    CloudCommand command;
};

// Reads one whole payload; the error text ends with " at line L column C".
json::Result<CloudCommand> parse_cloud_command(std::string_view payload);

// A `Nymea` command keeps its request's id; the other kinds get a random id from 0 to
// 2147483647, which keeps them apart from nothing in particular but fits every consumer.
SkarnoldCommand make_skarnold_command(CloudCommand command, std::mt19937& rng);

std::string cloud_command_debug(const CloudCommand& command);
std::string skarnold_command_debug(const SkarnoldCommand& command);

}  // namespace vandrel::common

namespace vandrel::json {

template <>
struct RecordDesc<common::NymeaRequest> {
    using R = common::NymeaRequest;
    static constexpr std::string_view name = "NymeaRequest";
    static constexpr auto fields =
        std::make_tuple(field("id", &R::id), field("method", &R::method), field("params", &R::params));
};

template <>
struct RecordDesc<common::CommandArgument> {
    using R = common::CommandArgument;
    static constexpr std::string_view name = "CommandArgument";
    static constexpr auto fields =
        std::make_tuple(field("param_type_id", &R::param_type_id), field("value", &R::value));
};

template <>
struct RecordDesc<common::CommandInvocation> {
    using R = common::CommandInvocation;
    static constexpr std::string_view name = "CommandInvocation";
    static constexpr auto fields =
        std::make_tuple(field("asset_id", &R::asset_id), field("command_id", &R::command_id),
                        field("arguments", &R::arguments));
};

template <>
struct RecordDesc<common::SettingUpdate> {
    using R = common::SettingUpdate;
    static constexpr std::string_view name = "SettingUpdate";
    static constexpr auto fields = std::make_tuple(field("id", &R::id), field("value", &R::value));
};

template <>
struct RecordDesc<common::SettingsPatch> {
    using R = common::SettingsPatch;
    static constexpr std::string_view name = "SettingsPatch";
    static constexpr auto fields =
        std::make_tuple(field("asset_id", &R::asset_id), field("updates", &R::updates));
};

}  // namespace vandrel::json

// Compiled once, in cloud_command.cpp.
VANDREL_JSON_RECORD_TEXT_READER(extern, vandrel::common::NymeaRequest);
VANDREL_JSON_RECORD_DEBUG(extern, vandrel::common::NymeaRequest);
VANDREL_JSON_RECORD_TEXT_READER(extern, vandrel::common::CommandArgument);
VANDREL_JSON_RECORD_DEBUG(extern, vandrel::common::CommandArgument);
VANDREL_JSON_RECORD_TEXT_READER(extern, vandrel::common::CommandInvocation);
VANDREL_JSON_RECORD_DEBUG(extern, vandrel::common::CommandInvocation);
VANDREL_JSON_RECORD_TEXT_READER(extern, vandrel::common::SettingUpdate);
VANDREL_JSON_RECORD_DEBUG(extern, vandrel::common::SettingUpdate);
VANDREL_JSON_RECORD_TEXT_READER(extern, vandrel::common::SettingsPatch);
VANDREL_JSON_RECORD_DEBUG(extern, vandrel::common::SettingsPatch);
