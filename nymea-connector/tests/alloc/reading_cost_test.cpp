// What reading one message from nymead costs the heap, whatever its shape: the framer, the message's
// reading, its dispatch and, for a notification the client does not handle, its way to the cloud as an
// event written to text. This test runs in an executable of its own, since it replaces the global operator
// new to measure.
#include "client/dispatch.hpp"
#include "client/stream_framer.hpp"
#include "log_capture.hpp"
#include "model/outbound.hpp"
#include "run_in_pool.hpp"

#include "counting_new.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace vandrel::nymea {
namespace {

// What the reading of a message may take at its peak, per byte of the message: the value tree (at most
// kTreeBytesPerByte per byte, below kTreeBytesAtMost) beside either the framer's copy of a value that came
// in several reads or, for a forwarded message, its text for the cloud (up to twice its length as it grows;
// a number such as 1e15, of five bytes with its comma, the fewest the tree admits, is written
// 1000000000000000.0 in 19): 12 + 2 * 19 / 5, about 19.6.
constexpr std::size_t kCostPerByte = 20;
static_assert(kTreeBytesPerByte == 12, "the cost above counts the tree at 12 bytes per byte");
constexpr std::size_t kBound = 8 * 1024 * 1024;
constexpr std::size_t kReadBytes = 16 * 1024;
// About the size of each hostile message: large enough that the fixed costs (a pool of threads, the log
// record of a refused message) are small beside it.
constexpr std::size_t kMessageBytes = 4 * 1024 * 1024;

// `unit` repeated to about kMessageBytes, separated by commas and wrapped by `open` and `close`; `unit`
// gets the running number in place of a "#".
std::string repeated(std::string_view open, std::string_view unit, std::string_view close) {
    std::string out(open);
    const auto at = unit.find('#');
    for (std::size_t n = 0; out.size() < kMessageBytes; ++n) {
        if (n > 0) {
            out += ',';
        }
        if (at == std::string_view::npos) {
            out += unit;
        } else {
            out.append(unit.substr(0, at)).append(std::to_string(n)).append(unit.substr(at + 1));
        }
    }
    out += close;
    return out;
}

std::string nested(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

std::string notification(std::string_view name, const std::string& params) {
    return R"({"id":41,"notification":")" + std::string(name) + R"(","params":)" + params + "}";
}

std::string reply(const std::string& params) {
    return R"({"id":42,"status":"success","params":)" + params + "}";
}

nlohmann::json sample_installation() {
    std::ifstream in(NYMEAD_PEER_SAMPLE);
    std::stringstream text;
    text << in.rdbuf();
    return nlohmann::json::parse(text.str());
}

// A reply of the sample installation's records (things or thing classes) repeated to about kMessageBytes.
std::string sample_reply(const char* key, const char* member) {
    const auto records = sample_installation()[key];
    // Counted, not measured by writing the growing list again each round, which made the sanitizer
    // builds spend a minute here.
    const std::size_t round_bytes = records.dump().size();
    nlohmann::json list = nlohmann::json::array();
    for (std::size_t bytes = 0; bytes < kMessageBytes; bytes += round_bytes) {
        for (const auto& record : records) {
            list.push_back(record);
        }
    }
    return reply(nlohmann::json{{"thingError", "ThingErrorNoError"}, {member, list}}.dump());
}

struct Shape {
    const char* name;
    std::function<std::string()> message;
    // Read and passed on (a message of real shape), or refused as unreadable.
    bool read;
};

void PrintTo(const Shape& shape, std::ostream* os) {
    *os << shape.name;
}

std::vector<Shape> shapes() {
    const std::string hostile = "Custom.Hostile";
    return {
        {"empty arrays", [=] { return notification(hostile, repeated("[", "[]", "]")); }, false},
        {"empty objects", [=] { return notification(hostile, repeated("[", "{}", "]")); }, false},
        {"keys of empty objects", [=] { return notification(hostile, repeated("{", R"("#":{})", "}")); },
         false},
        {"keys of small numbers", [=] { return notification(hostile, repeated("{", R"("#":0)", "}")); },
         true},
        {"small numbers", [=] { return notification(hostile, repeated("[", "0", "]")); }, false},
        // Each written back for the cloud in 18 bytes, and with as many empty arrays as the tree admits.
        {"exponents", [=] { return notification(hostile, repeated("[", "1e15", "]")); }, true},
        {"exponents among empty arrays",
         [=] { return notification(hostile, repeated("[", "1e15,1e15,1e15,1e15,[]", "]")); }, true},
        {"empty strings", [=] { return notification(hostile, repeated("[", R"("")", "]")); }, false},
        {"deep nesting", [=] { return notification(hostile, repeated("[", nested(120), "]")); }, false},
        {"a state change's value",
         [] { return notification("Integrations.StateChanged", repeated(R"({"value":[)", "[]", "]}")); },
         false},
        {"a reply nobody waits for", [] { return reply(repeated("[", "{}", "]")); }, false},
        {"long strings",
         [=] { return notification(hostile, repeated("[", '"' + std::string(64 * 1024, 'x') + '"', "]")); },
         true},
        {"short strings", [=] { return notification(hostile, repeated("[", R"("0123456789abcdef")", "]")); },
         true},
        {"the sample's things", [] { return sample_reply("things", "things"); }, true},
        {"the sample's thing classes", [] { return sample_reply("thingClasses", "thingClasses"); }, true},
    };
}

class ReadingCost : public ::testing::TestWithParam<Shape> {
  protected:
    ReadingCost() {
        auto [forward_sender, forward_receiver] = async::unbounded_channel<common::OutboundMessage>();
        auto [config_sender, config_receiver] = async::unbounded_channel<CloudConfiguration>();
        forwarded.emplace(std::move(forward_receiver));
        configs.emplace(std::move(config_receiver));
        targets.emplace(DispatchTargets{std::move(forward_sender), std::move(config_sender),
                                        std::make_shared<PowerAverager>(), async::Notify()});
    }

    // Feeds the stream in reads as a socket delivers them and takes every message the way the client does;
    // the messages read and the payloads that went to the cloud.
    std::pair<std::size_t, std::size_t> read_and_dispatch(StreamFramer& framer, std::string_view stream) {
        Batch batch;
        for (std::size_t at = 0; at < stream.size(); at += kReadBytes) {
            EXPECT_TRUE(framer.feed(stream.substr(at, kReadBytes), batch));
        }
        std::size_t read = 0;
        std::size_t sent = 0;
        for (auto& item : batch) {
            if (auto* message = std::get_if<common::NymeaResponse>(&item)) {
                ++read;
                vandrel::testing::run_in_pool(
                    [](common::NymeaResponse m, const DispatchTargets& t) -> boost::asio::awaitable<void> {
                        co_await dispatch_message(std::move(m), t);
                    }(std::move(*message), *targets),
                    1);
            }
        }
        batch.clear();
        while (auto outbound = forwarded->try_receive()) {
            auto payload = common::serialize_outbound_payload(*outbound);
            EXPECT_TRUE(payload);
            sent += payload ? 1 : 0;
        }
        return {read, sent};
    }

    vandrel::testing::LogCapture log;
    std::optional<DispatchTargets> targets;
    std::optional<async::Receiver<common::OutboundMessage>> forwarded;
    std::optional<async::Receiver<CloudConfiguration>> configs;
};

TEST_P(ReadingCost, StaysWithinAFixedMultipleOfTheMessageAndTheNextMessageIsRead) {
    const auto& shape = GetParam();
    const std::string message = shape.message();
    StreamFramer framer(kBound);

    const std::size_t before = testing::live_bytes();
    testing::reset_peak_bytes();
    const auto [read, sent] = read_and_dispatch(framer, message);
    const std::size_t peak = testing::peak_bytes() - before;
    const double per_byte = static_cast<double>(peak) / static_cast<double>(message.size());
    RecordProperty("peak_bytes_per_message_byte", std::to_string(per_byte));
    std::printf("[ cost     ] %s: %.2f bytes per byte\n", shape.name, per_byte);
    EXPECT_LE(peak, kCostPerByte * message.size())
        << shape.name << ": " << message.size() << " bytes took " << per_byte << " bytes per byte";
    EXPECT_EQ(read, shape.read ? 1u : 0u) << shape.name;
    if (shape.read) {
        EXPECT_EQ(sent, 1u) << shape.name;
    } else {
        EXPECT_TRUE(log->has(log::Level::Error, "value tree too large")) << shape.name;
    }
    // Once the message has been dealt with, the framer holds no buffer of its size.
    EXPECT_LT(testing::live_bytes(), before + kMessageBytes / 4) << shape.name;

    const auto [next_read, next_sent] =
        read_and_dispatch(framer, R"({"id":77,"notification":"Custom.Next","params":{"value":[1,2,3]}})");
    EXPECT_EQ(next_read, 1u);
    EXPECT_EQ(next_sent, 1u);
}

INSTANTIATE_TEST_SUITE_P(Shapes, ReadingCost, ::testing::ValuesIn(shapes()),
                         [](const ::testing::TestParamInfo<Shape>& info) {
                             std::string name;
                             for (const char c : std::string(info.param.name)) {
                                 if (std::isalnum(static_cast<unsigned char>(c))) {
                                     name += c;
                                 }
                             }
                             return name;
                         });

TEST(ReadingCost, AReadOfMoreThanAMegabyteIsToldOnceAndASmallOneIsNot) {
    StreamFramer framer(kBound);
    Batch batch;
    const std::string large = reply(repeated("[", R"("0123456789abcdef")", "]"));
    for (std::size_t at = 0; at < large.size(); at += kReadBytes) {
        framer.feed(std::string_view(large).substr(at, kReadBytes), batch);
    }
    EXPECT_TRUE(framer.take_large_value_read());
    EXPECT_FALSE(framer.take_large_value_read());
    framer.feed(R"({"id":1,"status":"success"})", batch);
    EXPECT_FALSE(framer.take_large_value_read());
    EXPECT_EQ(batch.size(), 2u);
}

TEST(ReadingCost, TheBufferOfAValueInProgressNeverOutgrowsTheBound) {
    // Reads of a size that no doubling from the first one brings to the bound exactly.
    constexpr std::size_t kOddRead = 10'000;
    StreamFramer framer(kBound);
    Batch batch;
    const std::size_t before = testing::live_bytes();
    testing::reset_peak_bytes();
    const std::string opening = R"({"id":1,"params":")" + std::string(kOddRead, 'x');
    ASSERT_TRUE(framer.feed(opening.substr(0, kOddRead), batch));
    const std::string body(kOddRead, 'x');
    while (framer.pending_bytes() + kOddRead <= kBound) {
        ASSERT_TRUE(framer.feed(body, batch));
    }
    EXPECT_GT(framer.pending_bytes(), kBound - kOddRead);
    // The bound itself, and while it grew the smaller buffer it grew from beside it.
    const std::size_t slack = 64 * 1024;
    EXPECT_LE(testing::live_bytes() - before, kBound + slack);
    EXPECT_LE(testing::peak_bytes() - before, 2 * kBound);
    // The read that passes the bound is refused without taking more.
    EXPECT_FALSE(framer.feed(body, batch));
    EXPECT_LE(testing::peak_bytes() - before, 2 * kBound);
    EXPECT_TRUE(batch.empty());
}

// Keys of small numbers take about 8.7 bytes of tree per byte: a message of them is read at the size of the
// shapes above, and refused just under the line bound, where its tree would pass kTreeBytesAtMost; the
// refusal comes before the tree has taken more than that.
TEST(ReadingCost, NoTreeOutgrowsItsCapHoweverLargeItsMessage) {
    std::string params = "{";
    for (std::size_t n = 0; params.size() < kBound - 1024; ++n) {
        params += (n > 0 ? R"(,")" : R"(")") + std::to_string(n) + R"(":0)";
    }
    params += '}';
    const std::string message = notification("Custom.Hostile", params);
    ASSERT_LT(message.size(), kBound);
    ASSERT_GT(tree_budget(message.size()), kTreeBytesAtMost - 1);
    vandrel::testing::LogCapture log;
    StreamFramer framer(kBound);
    Batch batch;
    const std::size_t before = testing::live_bytes();
    testing::reset_peak_bytes();
    for (std::size_t at = 0; at < message.size(); at += kReadBytes) {
        ASSERT_TRUE(framer.feed(std::string_view(message).substr(at, kReadBytes), batch));
    }
    const std::size_t peak = testing::peak_bytes() - before;
    ASSERT_EQ(batch.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<common::NymeaIdError>(batch.front()));
    EXPECT_TRUE(log->has(log::Level::Error, "value tree too large"));
    // The tree beside the framer's copy of the message, and a little for the reading itself.
    EXPECT_LE(peak, kTreeBytesAtMost + kBound + 1024 * 1024) << peak;
}

}  // namespace
}  // namespace vandrel::nymea
