#include "settings/text.hpp"

#include "temp_directory.hpp"

#include <gtest/gtest.h>

namespace vandrel::daemon {
namespace text_test {
namespace {

TEST(SettingsText, RefusesMalformedSequences) {
    EXPECT_TRUE(is_utf8(""));
    EXPECT_TRUE(is_utf8("plain"));
    EXPECT_TRUE(
        is_utf8("Gr\xc3\xbc\xc3\x9f"
                "e \xf0\x9f\x94\x8c"));
    const std::string_view bad[] = {
        "\xff",              // never valid
        "\xc0\xaf",          // overlong "/"
        "\xed\xa0\x80",      // surrogate
        "\xf4\x90\x80\x80",  // beyond U+10FFFF
        "ok\xe2\x82",        // cut short
        "\x80",              // lone continuation
    };
    for (auto text : bad) {
        EXPECT_FALSE(is_utf8(text)) << debug_quoted_bytes(text);
    }
}

TEST(SettingsText, TrimsUnicodeWhiteSpaceOnly) {
    EXPECT_EQ(trim_unicode(" \t\r\nSN\n"), "SN");
    EXPECT_EQ(trim_unicode("\xe2\x80\x83SN 1\xc2\xa0"), "SN 1");  // em space, no-break space
    EXPECT_EQ(trim_unicode("\xc3\xa9"), "\xc3\xa9");              // a letter, not white space
    EXPECT_EQ(trim_unicode("\xe2\x80\x8b"
                           "x"),
              "\xe2\x80\x8b"
              "x");  // zero-width space is not white space
    EXPECT_EQ(trim_unicode("   "), "");
}

TEST(SettingsText, DebugQuotedBytesShowsInvalidBytes) {
    EXPECT_EQ(debug_quoted_bytes("ab\xff\"c"), "\"ab\\xFF\\\"c\"");
    EXPECT_EQ(debug_quoted_bytes("\xc3\xbc"), "\"\xc3\xbc\"");
}

TEST(ReadUtf8File, ReportsMissingAndNonUtf8Files) {
    testing::TempDir dir;
    EXPECT_EQ(read_utf8_file(dir.write("ok", "text")).value(), "text");
    auto missing = read_utf8_file(dir / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(describe_error(missing.error()), "No such file or directory (os error 2)");
    auto binary = read_utf8_file(dir.write("binary", "\xfe\xff"));
    ASSERT_FALSE(binary);
    EXPECT_EQ(binary.error(), file::TextFileErrc::InvalidUtf8);
    EXPECT_EQ(describe_error(binary.error()), "stream did not contain valid UTF-8");
    // The plain reader takes any bytes, and a file larger than one read.
    const std::string bytes = std::string("\xfe\xff\0", 3) + std::string(100000, 'x');
    EXPECT_EQ(file::read_file(dir.write("bytes", bytes)).value(), bytes);
    EXPECT_FALSE(file::read_file(dir / "missing"));
}

}  // namespace
}  // namespace text_test
}  // namespace vandrel::daemon
