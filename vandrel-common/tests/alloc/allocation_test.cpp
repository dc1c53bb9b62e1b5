// Writing the cloud's messages allocates nothing but the output buffer's growth. This test
// runs in an executable of its own, since it replaces the global operator new to count.
#include "json/reader.hpp"
#include "model/asset.hpp"
#include "model/outbound.hpp"

#include "counting_new.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <ostream>
#include <string>

namespace vandrel::common {
namespace {

using namespace std::chrono_literals;

// Counts the allocations made while `f` runs on this thread's behalf.
template <class F>
std::size_t allocations_of(F&& f) {
    const std::size_t before = vandrel::testing::allocation_count();
    f();
    return vandrel::testing::allocation_count() - before;
}

json::Uuid nth_uuid(std::uint8_t n) {
    json::Uuid u{};
    for (std::size_t i = 0; i < u.size(); ++i)
        u.data[i] = static_cast<std::uint8_t>(n * 17 + i);
    return u;
}

// An asset of a heat pump with 21 UUIDs, long texts and quantities of every written form:
// 17-digit doubles, a date-time, integers, a text, a flag.
Asset large_asset() {
    std::uint8_t next = 0;
    auto id = [&] { return nth_uuid(next++); };
    Asset a{.id = id(), .kind = AssetKind::Misc};
    a.label = "Heat pump in the basement, second floor \"north\" wing";
    a.manufacturer = "Manufacturer with a long name GmbH & Co. KG";
    a.model = std::string(200, 'm');
    a.interfaces = std::vector<std::string>{"heatpump", "smartgridheatpump", "energymeter", "thermostat"};
    const Quantity values[] = {
        Quantity{Power{0.30000000000000004, PowerUnit::Watt}},
        Quantity{Temperature{-12.345678901234567, TemperatureUnit::Celsius}},
        Quantity{DateTime{std::chrono::sys_days{std::chrono::year{2025} / 3 / 14} + 9h + 26min + 53s +
                          589793238ns}},
        Quantity{std::uint64_t{18446744073709551615u}},
        Quantity{std::int64_t{-9223372036854775807 - 1}},
        Quantity{std::string("a text value long enough to leave the small-string buffer")},
    };
    std::vector<Signal> signals;
    std::vector<Setting> settings;
    for (const auto& q : values) {
        signals.push_back(
            Signal{.id = id(),
                   .display_name = "A signal with a display name of some length",
                   .name = "signalWithAnInternalNameOfSomeLength",
                   .kind = SignalKind::ElectricPowerMinus,
                   .default_value = q,
                   .min_value = q,
                   .max_value = q,
                   .possible_values = std::vector<std::string>{"first possible value", "second"}});
        settings.push_back(Setting{.id = id(),
                                   .value = q,
                                   .display_name = "A setting with a display name of some length",
                                   .name = "settingWithAnInternalNameOfSomeLength",
                                   .default_value = q,
                                   .read_only = true});
    }
    a.signals = std::move(signals);
    a.settings = std::move(settings);
    std::vector<Command> commands;
    for (int c = 0; c < 3; ++c) {
        Command command{.id = id(), .display_name = "A command with a long display name", .name = "command"};
        if (c == 0) {
            for (int p = 0; p < 2; ++p)
                command.parameters.push_back(CommandParameter{
                    .id = id(), .name = "parameter", .display_name = "Parameter", .min_value = values[0]});
        }
        commands.push_back(std::move(command));
    }
    a.commands = std::move(commands);
    a.config = AssetConfig{PvConfig{.pv_asset_id = a.id, .kw_peak = 9.87654321012345}};
    a.thing_config = ThingConfig{
        .thing_id = id(),
        .thing_class_id = id(),
        .name = "A thing name of some length",
        .params = {ThingConfigParam{.param_type_id = id(),
                                    .name = "address",
                                    .value = nlohmann::json::parse(
                                        R"({"host":"192.168.178.100","port":502,"list":[1.5,"x",null]})")}}};
    EXPECT_EQ(next, 21);
    return a;
}

TEST(WritingAllocations, AnAssetIntoARoomyBufferAllocatesNothing) {
    const Asset asset = large_asset();
    std::string out;
    out.reserve(1 << 16);
    out = "prefix:";
    json::Status status;
    const std::size_t count = allocations_of([&] { status = serialize_asset(out, asset); });
    ASSERT_TRUE(status.has_value()) << status.error().to_string();
    EXPECT_EQ(count, 0u);
    EXPECT_GT(out.size(), 4000u);
    EXPECT_TRUE(out.starts_with("prefix:{\"id\":"));

    // Again into the same buffer: still nothing, and the same text.
    const std::string first(out, 7);
    out = "prefix:";
    EXPECT_EQ(allocations_of([&] { status = serialize_asset(out, asset); }), 0u);
    EXPECT_EQ(out.substr(7), first);
}

TEST(WritingAllocations, AMessagePayloadAllocatesOnlyForItsGrowth) {
    const OutboundMessage message =
        OutboundMessage::event(EventPayload{AssetChangeEvent{AssetChangeType::Updated, large_asset()}});
    json::Result<std::string> text;
    const std::size_t count = allocations_of([&] { text = serialize_outbound_payload(message); });
    ASSERT_TRUE(text.has_value());
    // A buffer that doubles from the small-string size reaches the text's size in this many
    // steps; the text itself is handed out, not copied.
    const std::size_t growth = std::bit_width(text->size() / 15) + 1;
    EXPECT_LE(count, growth) << "text of " << text->size() << " bytes";
}

TEST(WritingAllocations, TelemetryStaysSmallAndEventsSitOnTheHeap) {
    // Telemetry and responses, the common messages, do not pay for the size of an asset.
    EXPECT_LE(sizeof(OutboundMessage), 128u);
    static_assert(sizeof(AssetChangeEvent) > 256);

    OutboundMessage message =
        OutboundMessage::event(EventPayload{AssetChangeEvent{AssetChangeType::Created, large_asset()}});
    const EventPayload* payload = message.event_payload();
    ASSERT_NE(payload, nullptr);
    // Moving the message moves only its box: the payload stays where it is.
    OutboundMessage moved = std::move(message);
    EXPECT_EQ(moved.event_payload(), payload);
    EXPECT_EQ(moved.kind(), OutboundMessage::Kind::Event);
    // A copy is a copy of the payload, written the same.
    OutboundMessage copy = moved;
    EXPECT_NE(copy.event_payload(), payload);
    EXPECT_EQ(*serialize_outbound_payload(copy), *serialize_outbound_payload(moved));
    EXPECT_EQ(copy.telemetry_payload(), nullptr);
}

// A value tree may take only the heap its reader was given: the reader stops before the node that would
// pass the limit, whatever the shape, so that the heap taken never passes it, read or refused.
struct TreeShape {
    const char* name;
    // Repeated, a "#" in it replaced by the running number, between `open` and `close`.
    std::string unit;
    const char* open = "[";
    const char* close = "]";
};

void PrintTo(const TreeShape& shape, std::ostream* out) {
    *out << shape.name;
}

class TreeLimit : public ::testing::TestWithParam<TreeShape> {};

// The most heap taken while `text` is read with a limit of `limit` bytes (none when 0); `read` tells
// whether it was read.
std::size_t peak_of_reading(const std::string& text, std::size_t limit, bool& read) {
    json::TextReader reader(text);
    if (limit > 0) {
        reader.limit_tree_bytes(limit);
    }
    const std::size_t before = vandrel::testing::live_bytes();
    vandrel::testing::reset_peak_bytes();
    {
        auto value = reader.read_value();
        read = value.has_value();
        if (!read) {
            EXPECT_NE(value.error().to_string().find("value tree too large"), std::string::npos)
                << value.error().to_string();
        }
    }
    return vandrel::testing::peak_bytes() - before;
}

TEST_P(TreeLimit, TheHeapTakenWhileReadingStaysWithinTheLimit) {
    const auto& shape = GetParam();
    std::string text = shape.open;
    const auto at = shape.unit.find('#');
    for (std::size_t n = 0; text.size() < 64 * 1024; ++n) {
        if (n > 0) {
            text += ',';
        }
        text += at == std::string::npos
                    ? shape.unit
                    : shape.unit.substr(0, at) + std::to_string(n) + shape.unit.substr(at + 1);
    }
    text += shape.close;
    bool read = false;
    const std::size_t unlimited = peak_of_reading(text, 0, read);
    ASSERT_TRUE(read);
    // Limits around what the tree takes: those below it refuse the value (a count that fell short would
    // read it beyond the limit), and within the limit the heap taken stays.
    std::size_t refused = 0;
    for (std::size_t limit = unlimited / 2; limit <= unlimited * 2; limit += unlimited / 64) {
        const std::size_t peak = peak_of_reading(text, limit, read);
        EXPECT_LE(peak, limit) << shape.name << ": " << (read ? "read" : "refused") << " with a limit of "
                               << limit << " bytes";
        refused += read ? 0 : 1;
    }
    EXPECT_GT(refused, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, TreeLimit,
    ::testing::Values(TreeShape{"EmptyArrays", "[]"}, TreeShape{"EmptyObjects", "{}"},
                      TreeShape{"SmallObjects", R"({"a":1})"},
                      TreeShape{"LongKeys", R"({"a key longer than a string's own buffer":[]})"},
                      TreeShape{"RepeatedKeys", R"({"a":[],"a":[],"a":{}})"}, TreeShape{"Zeros", "0"},
                      TreeShape{"Exponents", "1e15"}, TreeShape{"ShortStrings", R"("x")"},
                      TreeShape{"LongStrings", R"("a text longer than a string's own buffer")"},
                      TreeShape{"Nesting", "[[[[[[[[{}]]]]]]]]"},
                      // Destroying an object first moves all its members' values aside at once.
                      TreeShape{"MembersOfOneObject", R"("#":0)", "{", "}"}),
    [](const ::testing::TestParamInfo<TreeShape>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vandrel::common
