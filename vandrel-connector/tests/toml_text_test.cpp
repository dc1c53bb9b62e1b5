// TOML text written without streams: dates and times as toml++ prints them, and whole documents that load
// back as the table they were written from.

#include "settings/toml_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace vandrel::daemon {
namespace toml_text_test {
namespace {

TEST(TomlText, DatesAndTimesAsTomlPrintsThem) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"x = 1979-05-27", "1979-05-27"},
        {"x = 0001-01-01", "0001-01-01"},
        {"x = 07:32:00", "07:32:00"},
        {"x = 07:32:00.999", "07:32:00.999"},
        {"x = 00:00:00.000000001", "00:00:00.000000001"},
        {"x = 23:59:59.100000", "23:59:59.1"},
        {"x = 1979-05-27T07:32:00", "1979-05-27T07:32:00"},
        {"x = 1979-05-27T07:32:00Z", "1979-05-27T07:32:00Z"},
        {"x = 1979-05-27T00:32:00.5-07:00", "1979-05-27T00:32:00.5-07:00"},
        {"x = 1979-05-27T00:32:00+05:45", "1979-05-27T00:32:00+05:45"},
        {"x = 1979-05-27T00:32:00-00:30", "1979-05-27T00:32:00-00:30"},
        {"x = 1979-05-27 07:32:00+00:00", "1979-05-27T07:32:00Z"},
    };
    for (const auto& [document, expected] : cases) {
        const auto table = toml::parse(document);
        const auto& node = *table.get("x");
        std::string text;
        if (const auto* date = node.as_date()) {
            text = toml_text(date->get());
        } else if (const auto* time = node.as_time()) {
            text = toml_text(time->get());
        } else if (const auto* date_time = node.as_date_time()) {
            text = toml_text(date_time->get());
        }
        EXPECT_EQ(text, expected) << document;
    }
}

// Every kind of value, keys that need quotes, strings that need escapes and floats whose shortest text has no
// point: what is written loads back equal.
TEST(TomlText, DocumentsLoadBackAsTheTableTheyWereWrittenFrom) {
    const std::vector<std::string> documents{
        "",
        "a = 1\nb = -9223372036854775808\nc = 9223372036854775807\nd = true\ne = false",
        "f = [3.0, -0.0, 0.1, 1e16, 1e300, 5e-324, 1.7976931348623157e308, -2.5e-7, 123456789012.5]",
        "g = inf\nh = -inf",
        R"(s = "quote \" backslash \\ tab \t newline \n cr \r bell \u0007 del \u007F nul \u0000 é 😀")",
        "m = '''\nmulti\nline'''",
        R"("key with space" = 1
"dotted.key" = 2
"" = 3
"é" = 4
bare-key_1 = 5)",
        "[table]\nx = 1\n[table.sub]\ny = [1, \"two\", [3, 4], { z = 5 }]\n[empty]",
        "[[points]]\nx = 1\n[[points]]\nx = 2\ny = { nested = { deep = true } }",
        "t1 = 1979-05-27\nt2 = 07:32:00.25\nt3 = 1979-05-27T07:32:00.123456789-07:00\nt4 = "
        "1979-05-27T07:32:00",
        "a.b.c = 1\na.d = 2\narr = []\ntbl = {}",
    };
    for (const auto& document : documents) {
        const auto original = toml::parse(document);
        const auto written = toml_document(original);
        toml::table reread;
        try {
            reread = toml::parse(written);
        } catch (const toml::parse_error& e) {
            ADD_FAILURE() << document << "\nwritten as\n"
                          << written << "\nfails to load: " << e.description();
            continue;
        }
        EXPECT_EQ(reread, original) << document << "\nwritten as\n" << written;
    }
}

TEST(TomlText, NotANumberStaysNotANumber) {
    const auto original = toml::parse("n = nan\nm = -nan");
    const auto reread = toml::parse(toml_document(original));
    for (const char* key : {"n", "m"}) {
        const auto value = reread[key].value<double>();
        ASSERT_TRUE(value.has_value()) << key;
        EXPECT_TRUE(std::isnan(*value)) << key;
    }
    // Whatever sign the reader gave the value is written back.
    EXPECT_EQ(std::signbit(*reread["m"].value<double>()), std::signbit(*original["m"].value<double>()));
}

TEST(TomlText, IntegersInAnyBaseAreWrittenInDecimal) {
    const auto original = toml::parse("h = 0xDEADBEEF\no = 0o755\nb = 0b1101");
    EXPECT_EQ(toml_document(original), "b = 13\nh = 3735928559\no = 493\n");
}

TEST(TomlText, ErrorDescriptionsWithoutTheSettingsText) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"expected 'x' or 'X', saw 'q'", "expected 'x' or 'X', saw <redacted>"},
        {"'98765432109876543210' is not representable in 64 bits",
         "<redacted> is not representable in 64 bits"},
        {"expected 'true', saw 'tr'0'", "expected 'true', saw <redacted>"},
        {"expected value-terminator, saw '''", "expected value-terminator, saw <redacted>"},
        {"unknown escape sequence '\\q'", "unknown escape sequence <redacted>"},
        {"expected '\\n' after '\\r', saw 'p'", "expected '\\n' after <redacted>"},
        {"expected '=', saw 'pa", "expected '=', saw <redacted>"},
        {"cannot redefine existing table 'key'", "cannot redefine existing table <redacted>"},
        {"expected month between 1 and 12 (inclusive), saw 65",
         "expected month between 1 and 12 (inclusive), saw <redacted>"},
        {"expected key-value pair, saw closing '}' (dangling comma)",
         "expected key-value pair, saw closing <redacted> (dangling comma)"},
        {"leading zeroes are prohibited", "leading zeroes are prohibited"},
    };
    for (const auto& [description, shown] : cases) {
        EXPECT_EQ(toml_error_description(description), shown) << description;
    }
}

}  // namespace
}  // namespace toml_text_test
}  // namespace vandrel::daemon
