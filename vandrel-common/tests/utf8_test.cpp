/*
 * Tests the UTF-8 helpers. first_utf8_fault finds the first bad sequence from a start index,
 * describe turns it into a message, is_utf8 and utf8_lossy check and repair whole strings, and
 * append_utf8 with utf8_char_at encode and decode single code points. Each table row gives the
 * expected fault text and the repaired bytes, and the loop also checks that the helpers agree with
 * one another.
 */
#include "text/utf8.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace vandrel::text {
namespace utf8_test {
namespace {

// The encoding of U+FFFD, which utf8_lossy inserts for bad bytes; the append test checks it
// against append_utf8 of 0xFFFD.
constexpr std::string_view kFffd = "\xEF\xBF\xBD";

// Builds n replacements in a row, so each case can state how many a fault produces.
std::string replaced(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out += kFffd;
    }
    return out;
}

struct Case {
    const char* what;
    std::string bytes;
    // Empty for valid text.
    std::string fault;
    std::string lossy;
};

// The rows fix how many replacements a fault costs. An incomplete sequence at the end becomes one,
// as "ok" plus two of three bytes gives "ok" plus one replacement. A sequence cut short by ASCII
// also becomes one for all its bytes. A lead that no valid continuation can follow, such as an
// over-long lead, a surrogate or a lead past F4, yields one replacement per byte.
TEST(Utf8, FindsTheFirstFaultDescribesItAndRepairsIt) {
    const Case cases[] = {
        {"empty", "", "", ""},
        {"ascii", "plain", "", "plain"},
        {"two, three and four bytes",
         "Gr\xc3\xbc\xc3\x9f"
         "e \xe2\x82\xac \xf0\x9f\x94\x8c",
         "",
         "Gr\xc3\xbc\xc3\x9f"
         "e \xe2\x82\xac \xf0\x9f\x94\x8c"},
        {"edges that are valid", "\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbf\xf4\x8f\xbf\xbf", "",
         "\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbf\xf4\x8f\xbf\xbf"},
        {"lone continuation", "a\x80z", "invalid utf-8 sequence of 1 bytes from index 1",
         "a" + replaced(1) + "z"},
        {"never a lead", "\xff\xfe", "invalid utf-8 sequence of 1 bytes from index 0", replaced(2)},
        {"lead past F4", "\xf5\x80\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0", replaced(4)},
        {"truncated two", "ab\xc3", "incomplete utf-8 byte sequence from index 2", "ab" + replaced(1)},
        {"truncated three", "ok\xe2\x82", "incomplete utf-8 byte sequence from index 2", "ok" + replaced(1)},
        {"truncated four", "\xf0\x9f\x94", "incomplete utf-8 byte sequence from index 0", replaced(1)},
        {"cut by ascii after two of three", "\xe2\x82x", "invalid utf-8 sequence of 2 bytes from index 0",
         replaced(1) + "x"},
        {"cut by ascii after three of four", "\xf0\x9f\x94x",
         "invalid utf-8 sequence of 3 bytes from index 0", replaced(1) + "x"},
        // E0 80 and F0 80 can begin no character, so they are invalid even where the input ends.
        {"E0 80 at the end", "\xe0\x80", "invalid utf-8 sequence of 1 bytes from index 0", replaced(2)},
        {"F0 80 at the end", "\xf0\x80", "invalid utf-8 sequence of 1 bytes from index 0", replaced(2)},
        {"over-long two", "\xc0\xaf", "invalid utf-8 sequence of 1 bytes from index 0", replaced(2)},
        {"over-long three", "\xe0\x80\xaf", "invalid utf-8 sequence of 1 bytes from index 0", replaced(3)},
        {"over-long four", "\xf0\x80\x80\xaf", "invalid utf-8 sequence of 1 bytes from index 0", replaced(4)},
        {"surrogate", "x\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 1", "x" + replaced(3)},
        {"past U+10FFFF", "\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0", replaced(4)},
        {"index counts bytes", "\xf0\x9f\x94\x8c\xc3\xbc\xff",
         "invalid utf-8 sequence of 1 bytes from index 6", "\xf0\x9f\x94\x8c\xc3\xbc" + replaced(1)},
        {"several faults",
         "a\xe2\x82"
         "b\xf0\x80"
         "c\xc3",
         "invalid utf-8 sequence of 2 bytes from index 1",
         "a" + replaced(1) + "b" + replaced(2) + "c" + replaced(1)},
    };
    for (const auto& c : cases) {
        const auto fault = first_utf8_fault(c.bytes);
        EXPECT_EQ(fault ? describe(*fault) : std::string(), c.fault) << c.what;
        // is_utf8 must agree with first_utf8_fault about whether any fault exists.
        EXPECT_EQ(is_utf8(c.bytes), c.fault.empty()) << c.what;
        EXPECT_EQ(utf8_lossy(c.bytes), c.lossy) << c.what;
        // Repair must always produce text that passes the validity check.
        EXPECT_TRUE(is_utf8(utf8_lossy(c.bytes))) << c.what;
    }
}

// Starting at index 1 skips the bad first byte, so the search finds the truncated lead at index 3.
// Its length 0 marks an incomplete sequence, and end() carries such a fault to the input size 4,
// while the complete fault {0, 1} ends at 0 + 1 = 1.
TEST(Utf8, SearchStartsWhereTheCallerSays) {
    const std::string bytes =
        "\xff"
        "ab\xc3";
    EXPECT_EQ(first_utf8_fault(bytes, 0), (Utf8Fault{0, 1}));
    EXPECT_EQ(first_utf8_fault(bytes, 1), (Utf8Fault{3, 0}));
    EXPECT_EQ(first_utf8_fault(bytes, 1)->end(bytes.size()), bytes.size());
    EXPECT_EQ(first_utf8_fault(bytes, 0)->end(bytes.size()), 1u);
}

// The cases sit where the encoded length grows from one to four bytes and at the highest code
// point; appending after "x" checks that existing content is kept and that utf8_char_at decodes
// from a non-zero offset.
TEST(Utf8, AppendedCodePointsDecodeBack) {
    const std::pair<char32_t, std::string_view> cases[] = {
        {U'A', "A"},
        {0x7F, "\x7f"},
        {0x80, "\xc2\x80"},
        {0xE9, "\xc3\xa9"},
        {0x7FF, "\xdf\xbf"},
        {0x800, "\xe0\xa0\x80"},
        {0x20AC, "\xe2\x82\xac"},
        {0xFFFD, kFffd},
        {0x10000, "\xf0\x90\x80\x80"},
        {0x1F50C, "\xf0\x9f\x94\x8c"},
        {0x10FFFF, "\xf4\x8f\xbf\xbf"},
    };
    for (const auto& [cp, bytes] : cases) {
        std::string out = "x";
        append_utf8(out, cp);
        EXPECT_EQ(out.substr(1), bytes) << static_cast<std::uint32_t>(cp);
        const auto decoded = utf8_char_at(out, 1);
        ASSERT_TRUE(decoded) << static_cast<std::uint32_t>(cp);
        EXPECT_EQ(decoded->code_point, cp);
        EXPECT_EQ(decoded->length, bytes.size());
    }
}

}  // namespace
}  // namespace utf8_test
}  // namespace vandrel::text
