/*
 * Tests the number formatter and the streaming Writer. Each double is formatted in three styles
 * from one shortest digit string, and every result must parse back to exactly the same value, sign
 * included. The Writer is driven through begin, key, value and end calls, and its output is
 * compared with exact expected text for escaping, compact and pretty layout, deep nesting and
 * appending to a given prefix. An explicit fail, or calls in the wrong order, make finish return
 * an error instead of text. The last test covers debug_quoted, which escapes text for display
 * rather than for JSON.
 */
#include "json/number_format.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vandrel::json {
namespace json_writer_test {
namespace {

// One double with its expected text in each FloatStyle. The styles differ in where exponent
// notation starts and in the exponent's sign: 1e16 is "1e+16" in Cloud, "1e16" in Compact and a
// 17-digit integer in Plain. Plain never uses an exponent and drops the ".0" of whole numbers.
struct NumberCase {
    double value;
    const char* cloud;
    const char* compact;
    const char* plain;
};

TEST(NumberFormat, LayoutsOfOneShortestDigitString) {
    // Plain spells the extremes in full. The largest double is its 17 shortest digits followed by
    // 292 zeros, 309 integer digits in all, which matches e308. The smallest subnormal 5e-324 is
    // "0." followed by 323 zeros, then 5.
    static const std::string kMaxPlainText = "17976931348623157" + std::string(292, '0');
    static const std::string kMinPlainText = "0." + std::string(323, '0') + "5";
    // These pointers stay valid for the whole loop because the strings are static, and NumberCase
    // holds only const char*.
    const char* kMaxPlain = kMaxPlainText.c_str();
    const char* kMinPlain = kMinPlainText.c_str();
    const NumberCase cases[] = {
        {0.0, "0.0", "0.0", "0"},
        {-0.0, "-0.0", "-0.0", "-0"},
        {3.0, "3.0", "3.0", "3"},
        {230.0, "230.0", "230.0", "230"},
        {0.1, "0.1", "0.1", "0.1"},
        {1e-5, "0.00001", "0.00001", "0.00001"},
        {9.99e-6, "9.99e-6", "9.99e-6", "0.00000999"},
        {2.5e-7, "2.5e-7", "2.5e-7", "0.00000025"},
        {1e15, "1000000000000000.0", "1000000000000000.0", "1000000000000000"},
        {9999999999999998.0, "9999999999999998.0", "9999999999999998.0", "9999999999999998"},
        {1e16, "1e+16", "1e16", "10000000000000000"},
        {1.5e16, "1.5e+16", "1.5e16", "15000000000000000"},
        {1e21, "1e+21", "1e21", "1000000000000000000000"},
        {-1.25, "-1.25", "-1.25", "-1.25"},
        {100.25, "100.25", "100.25", "100.25"},
        {277.77777777777777, "277.77777777777777", "277.77777777777777", "277.77777777777777"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308", "1.7976931348623157e308", kMaxPlain},
        {5e-324, "5e-324", "5e-324", kMinPlain},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_double(c.value, FloatStyle::Cloud), c.cloud) << c.value;
        EXPECT_EQ(format_double(c.value, FloatStyle::Compact), c.compact) << c.value;
        EXPECT_EQ(format_double(c.value, FloatStyle::Plain), c.plain) << c.value;
        // Every layout reads back to the same double.
        for (auto style : {FloatStyle::Cloud, FloatStyle::Compact, FloatStyle::Plain}) {
            // Each layout is read back with the library's own parser.
            auto back = parse_value(format_double(c.value, style));
            ASSERT_TRUE(back.has_value());
            // Doubles are compared exactly here, so any digit the formatter drops would fail this
            // check.
            EXPECT_EQ(back->get<double>(), c.value);
            // The extra signbit check is needed because -0.0 == 0.0 holds, so only this check
            // catches a lost minus sign on zero.
            EXPECT_EQ(std::signbit(back->get<double>()), std::signbit(c.value));
        }
    }
}

// NaN and both infinities have no JSON form; the writer emits null for each of them and does not
// fail.
TEST(Writer, NonFiniteNumbersAreNull) {
    Writer w;
    w.begin_array();
    w.f64(std::nan(""));
    w.f64(std::numeric_limits<double>::infinity());
    w.f64(-std::numeric_limits<double>::infinity());
    w.end_array();
    EXPECT_EQ(*w.finish(), "[null,null,null]");
}

TEST(Writer, EscapesOnlyQuoteBackslashAndControlCharacters) {
    Writer w;
    w.string("q\"b\\n\nr\rt\tb\bf\f\x01\x1f/\x7f é");
    EXPECT_EQ(*w.finish(), "\"q\\\"b\\\\n\\nr\\rt\\tb\\bf\\f\\u0001\\u001f/\x7f é\"");
}

// Plain bytes next to the ones that are escaped: the space, '!', '#', '[', ']', DEL and UTF-8.
std::string plain_text(std::size_t length) {
    // The filler holds only bytes that need no escape, including DEL and the two UTF-8 bytes of é.
    // Any difference in the output therefore comes from the one byte the test overwrites.
    static const std::string kFiller = " !#[]\x7f\xc3\xa9/a";
    std::string text;
    for (std::size_t i = 0; i < length; ++i) {
        text += kFiller[i % kFiller.size()];
    }
    return text;
}

TEST(Writer, EscapesEveryByteThatNeedsItWhereverItStandsInKeysAndStrings) {
    const std::pair<char, const char*> escapes[] = {
        {'"', "\\\""},     {'\\', "\\\\"},      {'\n', "\\n"},
        {'\0', "\\u0000"}, {'\x01', "\\u0001"}, {'\x1f', "\\u001f"},
    };
    // Lengths around the eight-byte steps of the scan and beyond the writer's stack buffer.
    for (std::size_t length : {1u, 7u, 8u, 9u, 16u, 17u, 300u}) {
        // Short texts get the special byte at every position. The 300-byte text steps by 37 to
        // keep the run short, which covers positions 0, 37, … 296.
        for (std::size_t at = 0; at<length; at += length> 20 ? 37 : 1) {
            for (const auto& [byte, escape] : escapes) {
                std::string text = plain_text(length);
                text[at] = byte;
                // quoted is the expected JSON for the altered text: the unchanged prefix, then the
                // escape in place of the byte, then the unchanged rest. The altered text is
                // written as both key and value, followed by an unaltered member. A scan that
                // loses its place after an escape would therefore also show in the second member.
                const std::string quoted = '"' + text.substr(0, at) + escape + text.substr(at + 1) + '"';
                const std::string plain = '"' + plain_text(length) + '"';
                for (bool pretty : {false, true}) {
                    Writer w(pretty ? Layout::pretty_compact() : Layout::compact());
                    w.begin_object();
                    w.key(text);
                    w.string(text);
                    w.key(plain_text(length));
                    w.string(plain_text(length));
                    w.end_object();
                    // pretty_compact puts each member on its own line with a two-space indent and
                    // writes ": " after keys; compact writes no whitespace at all.
                    const std::string expected =
                        pretty ? "{\n  " + quoted + ": " + quoted + ",\n  " + plain + ": " + plain + "\n}"
                               : "{" + quoted + ":" + quoted + "," + plain + ":" + plain + "}";
                    EXPECT_EQ(*w.finish(), expected)
                        << length << " " << at << " " << int(byte) << " " << pretty;
                }
            }
        }
    }
}

TEST(Writer, IndentsDeepPrettyLevelsInFull) {
    // Deeper than the writer's stack buffer holds indentation for.
    constexpr int kLevels = 150;
    Writer w(Layout::pretty_compact());
    std::string expected;
    for (int i = 0; i < kLevels; ++i) {
        w.begin_object();
        w.key("k");
        // Each level adds two spaces of indent, so the key at level i sits at 2*(i+1) spaces.
        expected += "{\n" + std::string(2 * (i + 1), ' ') + "\"k\": ";
    }
    w.begin_array();
    w.string("s");
    w.u64(1);
    w.end_array();
    // The array's elements sit one level deeper than the innermost key, at 2*(kLevels+1) spaces,
    // and its closing bracket returns to 2*kLevels.
    expected += "[\n" + std::string(2 * (kLevels + 1), ' ') + "\"s\",\n" +
                std::string(2 * (kLevels + 1), ' ') + "1\n" + std::string(2 * kLevels, ' ') + "]";
    // Objects close from the innermost outward, and each brace goes back to its opening level's
    // indent of 2*i spaces.
    for (int i = kLevels - 1; i >= 0; --i) {
        w.end_object();
        expected += "\n" + std::string(2 * i, ' ') + "}";
    }
    EXPECT_EQ(*w.finish(), expected);
}

// value() writes object keys in sorted order whatever the input order was. Integers are written
// without a fraction, 3.0 keeps its ".0", and 1e16 comes out as "1e+16", the same as the Cloud
// style in the table.
TEST(Writer, ValueTreesComeOutSortedAndIntegersStayIntegers) {
    auto v = parse_value(R"({"z":[1,-2,3.0,1e16],"a":{"y":null,"b":true},"m":"x"})");
    ASSERT_TRUE(v.has_value());
    Writer w;
    w.value(*v);
    EXPECT_EQ(*w.finish(), R"({"a":{"b":true,"y":null},"m":"x","z":[1,-2,3.0,1e+16]})");
}

// Empty containers stay on one line as {} and []. Non-empty containers put each element on its own
// line. The number 1e16 appears here without the plus sign, as in Compact style.
TEST(Writer, PrettyLayoutIndentsTwoSpacesAndKeepsEmptyContainersShort) {
    auto v = parse_value(R"({"b":[1,{"c":[]}],"a":{},"d":1e16})");
    ASSERT_TRUE(v.has_value());
    Writer w(Layout::pretty_compact());
    w.value(*v);
    EXPECT_EQ(*w.finish(),
              "{\n  \"a\": {},\n  \"b\": [\n    1,\n    {\n      \"c\": []\n    }\n  ],\n  \"d\": 1e16\n}");
}

TEST(Writer, AFailureDropsTheWholeText) {
    Writer w;
    w.begin_object();
    w.key("a");
    // After fail, the later calls still run, but finish returns only the given error and no
    // partial text.
    w.fail(data_error("the enum variant EnergyUnit::WattHour cannot be serialized"));
    w.null();
    w.end_object();
    auto r = w.finish();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "the enum variant EnergyUnit::WattHour cannot be serialized");
}

TEST(Writer, CallsOutOfPlaceFailTheTextInsteadOfBreakingIt) {
    // Each lambda breaks the order the writer expects: keys only directly inside an object, one
    // key per value, each end matching its begin, and every container closed before finish. In
    // each case finish must report an error.
    const std::pair<const char*, void (*)(Writer&)> cases[] = {
        {"a key at the top level", [](Writer& w) { w.key("a"); }},
        {"a key before the top-level value",
         [](Writer& w) {
             w.key("a");
             w.null();
         }},
        {"a key in an array",
         [](Writer& w) {
             w.begin_array();
             w.key("a");
             w.null();
             w.end_array();
         }},
        {"two keys in a row",
         [](Writer& w) {
             w.begin_object();
             w.key("a");
             w.key("b");
             w.null();
             w.end_object();
         }},
        {"a key without its value",
         [](Writer& w) {
             w.begin_object();
             w.key("a");
             w.end_object();
         }},
        {"an end at the top level", [](Writer& w) { w.end_object(); }},
        {"an end of the other kind",
         [](Writer& w) {
             w.begin_object();
             w.end_array();
         }},
        {"an object left open", [](Writer& w) { w.begin_object(); }},
    };
    for (const auto& [what, write] : cases) {
        Writer w;
        write(w);
        EXPECT_FALSE(w.finish().has_value()) << what;
    }
}

TEST(Writer, NestsBeyondItsInlineLevels) {
    std::string expected;
    Writer w;
    // Arrays and objects alternate to a depth of 200, past the depth the writer holds inline. Its
    // level stack must grow and still close each container with the right bracket.
    for (int i = 0; i < 200; ++i) {
        if (i % 2 == 0) {
            w.begin_array();
            expected += '[';
        } else {
            w.begin_object();
            w.key("k");
            expected += "{\"k\":";
        }
    }
    w.null();
    expected += "null";
    for (int i = 199; i >= 0; --i) {
        if (i % 2 == 0) {
            w.end_array();
            expected += ']';
        } else {
            w.end_object();
            expected += '}';
        }
    }
    EXPECT_EQ(*w.finish(), expected);
}

TEST(Writer, AppendsToAGivenBuffer) {
    // The second argument is existing text, and the output is appended after it.
    Writer w(Layout::cloud(), "head:");
    w.begin_array();
    w.u64(1);
    w.end_array();
    EXPECT_EQ(*w.finish(), "head:[1]");
}

}  // namespace
}  // namespace json_writer_test
}  // namespace vandrel::json

namespace vandrel::json {
namespace json_writer_test {
namespace {

TEST(DebugQuoted, EscapesQuotesBackslashesAndControlCharactersOfBothRanges) {
    EXPECT_EQ(debug_quoted("a\"b\\c\nd\te\rf"), R"("a\"b\\c\nd\te\rf")");
    EXPECT_EQ(debug_quoted(std::string("x\0y\x01\x7f", 5)), R"("x\0y\u{1}\u{7f}")");
    // U+0085 (NEL) and U+009B (CSI) are escaped; U+00A0 and other text stay as they are.
    EXPECT_EQ(debug_quoted("a\u0085b\u009bc\u00a0é"), "\"a\\u{85}b\\u{9b}c\u00a0é\"");
}

}  // namespace
}  // namespace json_writer_test
}  // namespace vandrel::json
