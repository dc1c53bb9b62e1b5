/*
 * Parses a command payload into a CloudCommand in a fixed order: the single variant key, then the
 * record that key names, then the close of the variant object, then the end of the document.
 * make_skarnold_command pairs a parsed command with the id its response is routed under. The debug
 * functions print the variant name and then the record's fields. The macro lines at the end
 * instantiate the text readers and debug printers that the header declares extern.
 */
#include "model/cloud_command.hpp"

#include <array>

namespace vandrel::common {

namespace {

// The order must match the alternatives of CloudCommand::value. The index read from the key picks
// the record type and also names the variant in cloud_command_debug, so reordering one without the
// other mislabels or misparses commands.
constexpr std::array<std::string_view, 3> kVariants{"Nymea", "InvokeCommand", "UpdateSettings"};

template <class T>
json::Status read_into(json::TextReader& r, CloudCommand& out) {
    T record{};
    if (auto st = json::read_record(r, record); !st)
        return st;
    out.value = std::move(record);
    return {};
}

}  // namespace

json::Result<CloudCommand> parse_cloud_command(std::string_view payload) {
    json::TextReader r(payload);
    CloudCommand command;
    auto variant = json::read_variant_key(r, kVariants.data(), kVariants.size());
    if (!variant)
        return variant.error();
    json::Status st;
    // Index 2, or any other value besides 0 and 1, reads a SettingsPatch.
    switch (*variant) {
        case 0:
            st = read_into<NymeaRequest>(r, command);
            break;
        case 1:
            st = read_into<CommandInvocation>(r, command);
            break;
        default:
            st = read_into<SettingsPatch>(r, command);
            break;
    }
    // Record errors pass through r.fix, while errors from the variant key, the variant close and
    // the document end are returned unchanged.
    if (!st)
        return r.fix(st.error());
    if (auto fin = json::finish_variant(r); !fin)
        return fin.error();
    if (auto end = r.end_document(); !end)
        return end.error();
    return command;
}

SkarnoldCommand make_skarnold_command(CloudCommand command, std::mt19937& rng) {
    NymeaId id;
    if (const auto* request = std::get_if<NymeaRequest>(&command.value)) {
        id = request->id;
    } else {
        // Shifting the 32-bit draw right by one clears its top bit, so the id lies in 0 to
        // 2147483647. For example, a draw of 4294967295 gives 2147483647.
        id = NymeaId{static_cast<std::uint32_t>(rng()) >> 1};
    }
    return SkarnoldCommand{id, std::move(command)};
}

std::string cloud_command_debug(const CloudCommand& command) {
    // This looks up the name by variant index, so it depends on kVariants following the variant's
    // alternative order.
    std::string out(kVariants[command.value.index()]);
    out += '(';
    std::visit([&](const auto& record) { json::append_debug(out, record); }, command.value);
    out += ')';
    return out;
}

std::string skarnold_command_debug(const SkarnoldCommand& command) {
    std::string out = "SkarnoldCommand { id: ";
    json::append_debug(out, command.id);
    out += ", command: ";
    out += cloud_command_debug(command.command);
    out += " }";
    return out;
}

}  // namespace vandrel::common

VANDREL_JSON_RECORD_TEXT_READER(, vandrel::common::NymeaRequest);
VANDREL_JSON_RECORD_DEBUG(, vandrel::common::NymeaRequest);
VANDREL_JSON_RECORD_TEXT_READER(, vandrel::common::CommandArgument);
VANDREL_JSON_RECORD_DEBUG(, vandrel::common::CommandArgument);
VANDREL_JSON_RECORD_TEXT_READER(, vandrel::common::CommandInvocation);
VANDREL_JSON_RECORD_DEBUG(, vandrel::common::CommandInvocation);
VANDREL_JSON_RECORD_TEXT_READER(, vandrel::common::SettingUpdate);
VANDREL_JSON_RECORD_DEBUG(, vandrel::common::SettingUpdate);
VANDREL_JSON_RECORD_TEXT_READER(, vandrel::common::SettingsPatch);
VANDREL_JSON_RECORD_DEBUG(, vandrel::common::SettingsPatch);
