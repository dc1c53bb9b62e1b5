#pragma once

// Inbound command handling: each publish the broker delivers is checked ("skarnold/{gw}/command/{request}"),
// read as a cloud command, checked against re-deliveries, given its response route and handed on to the
// command forwarder. Nothing is ever published back for a rejected message; a failure is only logged.

#include "connector/error.hpp"
#include "connector/packets.hpp"
#include "dedup.hpp"
#include "json/uuid.hpp"
#include "model/cloud_command.hpp"
#include "responsemap.hpp"

#include <boost/system/result.hpp>

#include <optional>
#include <random>
#include <string>

namespace vandrel::mqtt {

inline constexpr std::size_t kMaxCorrelationData = 256;

// One accepted inbound command as the inbound handler keeps it, with the route of its response; only its
// `SkarnoldCommand` goes on. Not the asset model's `common::Command`.
struct Command {
    common::SkarnoldCommand command;
    json::Uuid gateway_id{};
    json::Uuid request_id{};
    // "device/{gw}/response/{request}", both UUIDs hyphenated in lower case.
    std::string fallback_response_topic;
};

// Command { command: SkarnoldCommand { .. }, gateway_id: .., request_id: .., fallback_response_topic: ".." }
std::string debug(const Command& command);

// The topic checks and the command read; a `Nymea` command keeps its request's id, the others get a random
// one from 0 to 2147483647.
boost::system::result<Command, MqttConnectorError> convert_publish(const IncomingPublish& publish,
                                                                   std::mt19937& rng);

// Every step of one publish up to the hand-over: the command to hand on, or none when it was rejected or
// suppressed (logged either way). Its route is recorded in `routes`.
std::optional<common::SkarnoldCommand> accept_publish(IncomingPublish publish, ResponseMap& routes,
                                                      DedupSet& dedup, std::mt19937& rng);

}  // namespace vandrel::mqtt
