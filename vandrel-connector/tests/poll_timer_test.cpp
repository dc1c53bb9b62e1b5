#include "frame/poll_timer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace vandrel::daemon {
namespace poll_timer_test {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

// 2024-03-05 00:00:00 UTC, a multiple of 900 s, 3600 s and a day.
constexpr auto kMidnight = system_clock::time_point(std::chrono::seconds(1709596800));

struct DelayCase {
    std::string name;
    system_clock::time_point now;
    std::uint64_t poll_interval;
    std::uint64_t delay;
};

class FirstTickDelay : public ::testing::TestWithParam<DelayCase> {};

TEST_P(FirstTickDelay, ReachesTheNextWallClockMultiple) {
    EXPECT_EQ(first_tick_delay(GetParam().now, GetParam().poll_interval), GetParam().delay);
}

INSTANTIATE_TEST_SUITE_P(
    WallClock, FirstTickDelay,
    ::testing::Values(
        // The fraction of a second is dropped, so the tick lands up to a second after the boundary.
        DelayCase{"JustBeforeBoundary", kMidnight + 10h + 14min + 59s + 700ms, 900, 1},
        // Exactly on a boundary waits a whole interval, never zero.
        DelayCase{"OnBoundary", kMidnight + 10h, 900, 900},
        DelayCase{"MidInterval", kMidnight + 10h + 7min + 30s, 900, 450},
        DelayCase{"OddInterval", kMidnight + 12h + 34min + 56s, 7, 6},
        DelayCase{"OneSecondInterval", kMidnight + 123ms, 1, 1},
        DelayCase{"BeforeEpoch", system_clock::time_point(-5000s), 900, 900},
        DelayCase{"YearLongInterval", kMidnight, 31536000, 24883200}),
    [](const auto& info) { return info.param.name; });

struct ScheduleCase {
    std::string name;
    // When the tick due at `next()` is taken, relative to the first tick.
    std::chrono::seconds taken_at;
    std::chrono::seconds next;
};

class TickScheduleSkips : public ::testing::TestWithParam<ScheduleCase> {};

TEST_P(TickScheduleSkips, NextTickIsTheFirstGridInstantAhead) {
    const auto first = std::chrono::steady_clock::time_point(1000h);
    TickSchedule schedule(first, 900s);
    EXPECT_EQ(schedule.next(), first);
    schedule.advance(first + GetParam().taken_at);
    EXPECT_EQ(schedule.next(), first + GetParam().next);
}

INSTANTIATE_TEST_SUITE_P(Grid, TickScheduleSkips,
                         ::testing::Values(ScheduleCase{"OnTime", 0s, 900s},
                                           ScheduleCase{"SlightlyLate", 1s, 900s},
                                           // A refresh that outlasted the interval: the missed tick is
                                           // handled once, late, and the one after it keeps to the grid.
                                           ScheduleCase{"OneTickMissed", 1000s, 1800s},
                                           ScheduleCase{"ThreeTicksMissed", 2999s, 3600s},
                                           ScheduleCase{"TakenExactlyOnALaterGridInstant", 1800s, 2700s}),
                         [](const auto& info) { return info.param.name; });

TEST(TickSchedule, KeepsToTheGridOverManyTicks) {
    const auto first = std::chrono::steady_clock::time_point(5h);
    TickSchedule schedule(first, 60s);
    schedule.advance(first + 2s);
    schedule.advance(first + 60s + 5s);
    schedule.advance(first + 120s + 179s);
    EXPECT_EQ(schedule.next(), first + 300s);
}

}  // namespace
}  // namespace poll_timer_test
}  // namespace vandrel::daemon
