#include "log/filter.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vandrel::log {
namespace log_filter_test {
namespace {

struct FilterCase {
    std::optional<std::string> variable;
    Level level;
    std::string_view target;
    bool shown;
};

class FilterTable : public testing::TestWithParam<FilterCase> {};

TEST_P(FilterTable, DecidesWhatTheConsoleShows) {
    const auto& c = GetParam();
    auto filter = Filter::from_variable(c.variable);
    EXPECT_EQ(filter.enabled(c.level, c.target), c.shown)
        << "variable=" << c.variable.value_or("<absent>") << " target=" << c.target
        << " level=" << static_cast<int>(c.level);
}

INSTANTIATE_TEST_SUITE_P(
    Directives, FilterTable,
    testing::Values(
        // Absent: "info" for every target.
        FilterCase{std::nullopt, Level::Info, "vandrel_common", true},
        FilterCase{std::nullopt, Level::Error, "mqtt_connector::connector", true},
        FilterCase{std::nullopt, Level::Debug, "vandrel_connector", false},
        // Empty: nothing at all.
        FilterCase{"", Level::Error, "vandrel_connector", false},
        // A target directive covers the target's sub-modules and leaves other targets out.
        FilterCase{"vandrel_connector=debug", Level::Debug, "vandrel_connector::run", true},
        FilterCase{"vandrel_connector=debug", Level::Debug, "vandrel_connector", true},
        FilterCase{"vandrel_connector=debug", Level::Trace, "vandrel_connector::run", false},
        FilterCase{"vandrel_connector=debug", Level::Error, "nymea_connector::client", false},
        // The most specific directive wins whatever the order.
        FilterCase{"nymea_connector=debug,warn", Level::Debug, "nymea_connector::client", true},
        FilterCase{"nymea_connector=debug,warn", Level::Info, "mqtt_connector", false},
        FilterCase{"nymea_connector=debug,warn", Level::Warn, "mqtt_connector", true},
        FilterCase{"warn,nymea_connector::client=off", Level::Error, "nymea_connector::client", false},
        FilterCase{"nymea_connector::client=off,warn", Level::Error, "nymea_connector", true},
        // Later directive for the same target replaces the earlier one.
        FilterCase{"vandrel_common=trace,vandrel_common=error", Level::Warn, "vandrel_common", false},
        // Level words in any case, numbers 0 to 5, a bare target meaning every level.
        FilterCase{"DeBuG", Level::Debug, "dbus_connector", true},
        FilterCase{"2", Level::Warn, "dbus_connector", true},
        FilterCase{"2", Level::Info, "dbus_connector", false},
        FilterCase{"0", Level::Error, "dbus_connector", false},
        FilterCase{"dbus_connector", Level::Trace, "dbus_connector", true},
        FilterCase{"dbus_connector=", Level::Trace, "dbus_connector", true},
        // Empty pieces are skipped.
        FilterCase{",,error,", Level::Error, "x", true}, FilterCase{",,error,", Level::Warn, "x", false},
        // One bad piece rejects the whole text: back to "info".
        FilterCase{"vandrel_connector=debug,nymea_connector=loud", Level::Debug, "vandrel_connector", false},
        FilterCase{"vandrel_connector=debug,nymea_connector=loud", Level::Info, "mqtt_connector", true},
        FilterCase{"trace,=debug", Level::Trace, "x", false},
        FilterCase{"my.target=debug", Level::Info, "x", true}, FilterCase{"a=b=c", Level::Info, "x", true}));

TEST(FilterParse, RefusesSpanFiltersAndBadLevels) {
    EXPECT_FALSE(Filter::parse("vandrel_connector[run]=debug"));
    EXPECT_FALSE(Filter::parse("vandrel_connector=verbose"));
    EXPECT_FALSE(Filter::parse("x=6"));
    EXPECT_TRUE(Filter::parse(" info , vandrel_connector::run=trace "));
}

}  // namespace
}  // namespace log_filter_test
}  // namespace vandrel::log
