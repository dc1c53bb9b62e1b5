/*
 * Tests format_console_line, which renders a log Record as one text line. The line holds a UTC
 * timestamp with microseconds, the level padded to five characters, the target, the message, the
 * key=value fields and optional ANSI colour. A parameterised fixture sets TZ to show the stamp
 * ignores the local zone. A table of peer-supplied strings checks that control characters are
 * escaped, so that one record stays one line. The last tests install sinks through the global
 * install_sink and clear them afterwards: a filtered ConsoleSink writing to a temporary file, and
 * a recording sink that captures the call site.
 */
#include "log/console_sink.hpp"
#include "log/log.hpp"
#include "log/pipeline.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace vandrel::log {
namespace log_console_test {
namespace {

using namespace std::chrono;

// A fixed instant whose fraction has six significant digits, so the stamp must print all of them.
const auto kTime = sys_days{year{2024} / 5 / 17} + hours{8} + minutes{3} + seconds{9} + microseconds{120034};

TEST(ConsoleLine, PlainShowsTimeLevelTargetMessageAndFieldsInOrder) {
    Record record{Level::Info,
                  "vandrel_connector::cloud_preferences",
                  "Cloud preferences updated",
                  {{"cloud_enabled", "true"}, {"research_data_enabled", "false"}}};
    // Levels are right-aligned in five characters. " INFO" therefore gives two spaces after the
    // stamp, while "ERROR" fills the width. Fields follow the message in the given order.
    EXPECT_EQ(
        format_console_line(record, kTime, false),
        "2024-05-17T08:03:09.120034Z  INFO vandrel_connector::cloud_preferences: Cloud preferences updated "
        "cloud_enabled=true research_data_enabled=false\n");
    record.level = Level::Error;
    record.fields.clear();
    EXPECT_EQ(format_console_line(record, kTime, false),
              "2024-05-17T08:03:09.120034Z ERROR vandrel_connector::cloud_preferences: Cloud preferences "
              "updated\n");
}

// The stamp says "Z", so it must not follow the process's time zone.
class ConsoleLineInZone : public testing::TestWithParam<const char*> {
  protected:
    void SetUp() override {
        // The previous TZ is saved so TearDown can restore it, or unset it if there was none.
        if (const char* tz = std::getenv("TZ")) {
            previous_ = tz;
        }
        ::setenv("TZ", GetParam(), 1);
        ::tzset();
    }
    void TearDown() override {
        if (previous_) {
            ::setenv("TZ", previous_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }
    std::optional<std::string> previous_;
};

TEST_P(ConsoleLineInZone, TimeIsUtc) {
    Record record{Level::Info, "vandrel_common", "m", {}};
    EXPECT_EQ(format_console_line(record, kTime, false),
              "2024-05-17T08:03:09.120034Z  INFO vandrel_common: m\n");
    // Just before midnight UTC is already the next day east of Greenwich.
    auto late = sys_days{year{2023} / 12 / 31} + hours{23} + minutes{59} + seconds{59} + microseconds{999999};
    // No zone offset may move the date or hour of an instant one microsecond before midnight UTC.
    EXPECT_TRUE(format_console_line(record, late, false).starts_with("2023-12-31T23:59:59.999999Z "));
    // Before 1970 the fraction still counts forward from the whole second.
    auto early = sys_days{year{1969} / 12 / 31} + hours{23} + minutes{59} + seconds{59} + milliseconds{250};
    // This instant is 0.75 s before the epoch. Flooring gives the whole second 23:59:59 with
    // fraction 250000, whereas truncating toward zero would point at 00:00:00 with a negative
    // fraction.
    EXPECT_TRUE(format_console_line(record, early, false).starts_with("1969-12-31T23:59:59.250000Z "));
}

// The zones are plain UTC, POSIX offsets on both sides of UTC under an arbitrary name, and a named
// zone with daylight saving. Test names use the index because the zone strings contain characters
// that gtest names do not allow.
INSTANTIATE_TEST_SUITE_P(Zones, ConsoleLineInZone,
                         testing::Values("UTC0", "VDR-05:30", "VDR+10", "Europe/Berlin"),
                         [](const auto& info) { return "Zone" + std::to_string(info.index); });

TEST(ConsoleLine, ColourWrapsLevelInItsColourAndAddsNoOtherText) {
    Record record{Level::Warn, "vandrel_common", "careful", {{"k", "v"}}};
    auto line = format_console_line(record, kTime, true);
    // The warning level is wrapped in SGR 33 and a reset.
    EXPECT_NE(line.find("\x1b[33m WARN\x1b[0m"), std::string::npos) << line;
    std::string stripped;
    // The loop removes each escape from ESC through its closing 'm'. What remains must equal the
    // uncoloured line, so colour adds no other text.
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\x1b') {
            i = line.find('m', i);
            continue;
        }
        stripped.push_back(line[i]);
    }
    EXPECT_EQ(stripped, format_console_line(record, kTime, false));
}

// A peer's text inside a record (a reply body, a topic, a code challenge) must not forge a console line
// or steer the terminal: each control character has one visible form, in the message and in field values.
struct ControlCase {
    const char* what;
    std::string peer_text;
    const char* shown;
};

// The cases cover line feed and carriage return, NUL, ESC starting terminal sequences, other C0
// controls, DEL, and the C1 controls encoded as two UTF-8 bytes. The last case shows that a
// literal backslash, a no-break space and an arrow are left as they are.
const ControlCase kControlCases[] = {
    {"line feed forging a record", "x\n2024-05-17T08:03:09.120034Z ERROR vandrel_connector: forged",
     "x\\n2024-05-17T08:03:09.120034Z ERROR vandrel_connector: forged"},
    {"carriage return overwriting the line", "ok\rERROR", "ok\\rERROR"},
    {"tab", "a\tb", "a\\tb"},
    {"NUL", std::string("a\0b", 3), "a\\0b"},
    {"escape sequence clearing the screen", "\x1b[2J\x1b[31mred", "\\u{1b}[2J\\u{1b}[31mred"},
    {"bell and other C0 controls", "\x07\x01\x1f", "\\u{7}\\u{1}\\u{1f}"},
    {"DEL", "a\x7f", "a\\u{7f}"},
    {"C1 next line and control sequence introducer",
     "a\xc2\x85"
     "b\xc2\x9b"
     "31m",
     "a\\u{85}b\\u{9b}31m"},
    {"printable text, backslashes and other characters kept", "A\\n \xc2\xa0 \xe2\x86\x92 ~",
     "A\\n \xc2\xa0 \xe2\x86\x92 ~"},
};

TEST(ConsoleLine, ControlCharactersOfMessagesAndFieldValuesAreEscaped) {
    for (const auto& c : kControlCases) {
        SCOPED_TRACE(c.what);
        // The peer text goes into both the message and a field value, so both paths must escape
        // it.
        Record record{Level::Info,
                      "dbus_connector",
                      "Code challenge updated to: " + c.peer_text,
                      {{"mqtt.topic", c.peer_text}}};
        const std::string shown = c.shown;
        EXPECT_EQ(format_console_line(record, kTime, false),
                  "2024-05-17T08:03:09.120034Z  INFO dbus_connector: Code challenge updated to: " + shown +
                      " mqtt.topic=" + shown + "\n");
        // With colour, the sink's own escapes stay the only ones in the line.
        auto coloured = format_console_line(record, kTime, true);
        // With colour, the only newline must be the terminating one.
        EXPECT_EQ(coloured.find('\n'), coloured.size() - 1);
        EXPECT_NE(coloured.find("\x1b[32m INFO\x1b[0m"), std::string::npos) << coloured;
        EXPECT_NE(coloured.find("Code challenge updated to: " + shown + " "), std::string::npos) << coloured;
        // In colour, the field key ends with "=" and a reset, and the escaped value must follow it
        // directly.
        EXPECT_NE(coloured.find("=\x1b[0m" + shown + "\n"), std::string::npos) << coloured;
    }
}

TEST(Colour, OffOnlyForNonEmptyNoColor) {
    // Colour stays on when the variable is absent or empty, and is off for any non-empty value.
    EXPECT_TRUE(colour_enabled(std::nullopt));
    EXPECT_TRUE(colour_enabled(std::string()));
    EXPECT_FALSE(colour_enabled(std::string("1")));
}

// Records reach the stream through the public logging calls, with the call site attached.
class ConsoleThroughFacade : public testing::Test {
  protected:
    void SetUp() override {
        out_ = std::tmpfile();
        ASSERT_NE(out_, nullptr);
        // The filter allows debug only for vandrel_connector and its sub-modules. Colour is off so
        // that lines can be matched as plain text.
        install_sink(std::make_shared<ConsoleSink>(*Filter::parse("vandrel_connector=debug"), false, out_));
    }
    void TearDown() override {
        // Sinks are cleared before the stream is closed, so that no sink is left holding a closed
        // FILE.
        clear_sinks();
        std::fclose(out_);
    }
    std::string written() {
        // Flush so the buffered lines reach the file, then rewind to read it from the start.
        std::fflush(out_);
        std::rewind(out_);
        std::string text;
        char buffer[256];
        while (auto n = std::fread(buffer, 1, sizeof(buffer), out_)) {
            text.append(buffer, n);
        }
        return text;
    }
    std::FILE* out_ = nullptr;
};

TEST_F(ConsoleThroughFacade, FilteredRecordsAreWrittenWholeOthersNot) {
    log::debug("vandrel_connector::run", "Starting {} tasks", 4);
    // This target is outside the only directive, so the filter drops it.
    log::info("nymea_connector::client", "not shown");
    // Fields given to write are printed after the formatted message, as key=value.
    log::write(Level::Info, "vandrel_connector::daemon", {{"attempt", "3"}},
               "Starting initialization attempt {}", 3);
    auto text = written();
    EXPECT_NE(text.find(" DEBUG vandrel_connector::run: Starting 4 tasks\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  INFO vandrel_connector::daemon: Starting initialization attempt 3 attempt=3\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("not shown"), std::string::npos);
}

// Enables every level and target and keeps a copy of each record it receives.
struct RecordingSink : Sink {
    bool enabled(Level, std::string_view) const override { return true; }
    void write(const Record& record) override { records.push_back(record); }
    std::vector<Record> records;
};

TEST(Facade, RecordNamesTheCallSite) {
    auto sink = std::make_shared<RecordingSink>();
    install_sink(sink);
    // The facade must record the line of the call itself, which is the next line.
    const unsigned expected_line = __LINE__ + 1;
    log::error("vandrel_common", "{}", std::string("boom"));
    // fmt::runtime passes a format string that is checked at run time instead of compile time.
    log::warn("vandrel_common", fmt::runtime("runtime {}"), 1);
    clear_sinks();
    ASSERT_EQ(sink->records.size(), 2u);
    EXPECT_EQ(sink->records[0].message, "boom");
    EXPECT_EQ(sink->records[0].line, expected_line);
    EXPECT_TRUE(sink->records[0].file.ends_with("log_console_test.cpp")) << sink->records[0].file;
    EXPECT_EQ(sink->records[1].message, "runtime 1");
}

}  // namespace
}  // namespace log_console_test
}  // namespace vandrel::log
